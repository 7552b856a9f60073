/*
 * Builds tool results; structuredResult takes text and structured content from one serialization,
 * so the two agree, and returns a toolFailure if that text does not parse back.
 */
#include "gateway/results.h"

#include "base/json.h"

namespace palvero::gateway {

mcpsdk::ToolResult textResult(std::string text) {
  return mcpsdk::ToolResult::Text(std::move(text));
}

mcpsdk::ToolResult toolFailure(const base::Error& err) {
  return mcpsdk::ToolResult::Failure(err.message());
}

mcpsdk::ToolResult structuredResult(const mcpsdk::Json& value) {
  std::string text = base::json::Write(value);
  // Parsed before the text is moved into the result below.
  auto back = base::json::Parse(text);
  if (!back) return toolFailure(back.error());
  mcpsdk::ToolResult r = textResult(std::move(text));
  r.structured_content = std::move(*back);
  return r;
}

}  // namespace palvero::gateway
