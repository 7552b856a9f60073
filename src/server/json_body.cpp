/*
 * Turns the start of a request body into a JSON value or an error text. The body is cut to the
 * limit, scanned once for nesting depth without building anything, and then handed to the JSON
 * library. The scan has to come first, so that input nested too deeply is refused before the
 * parser works on it.
 */
#include "server/json_body.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>

namespace palvero::server {
namespace {

constexpr size_t kMaxDepth = 512;
constexpr std::string_view kErrTooDeep = "nesting is deeper than 512 levels";

// The deepest nesting of the first value, stopping once that value is closed.
size_t FirstValueDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) return deepest;
    } else if (c == ']' || c == '}') {
      // For [[1],2] the depth goes 1, 2, 1, 0 and the result is 2. A closing bracket with nothing
      // open ends the scan and is left to the parser to report.
      if (depth == 0 || --depth == 0) return deepest;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return deepest;  // a scalar first value
    }
  }
  return deepest;
}

}  // namespace

base::Result<nlohmann::ordered_json> DecodeFirstValue(std::string_view body, size_t limit) {
  std::string_view text = body.substr(0, std::min(body.size(), limit));
  if (FirstValueDepth(text) > kMaxDepth) return base::Error(std::string(kErrTooDeep));
  try {
    std::istringstream in{std::string(text)};
    nlohmann::ordered_json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    // The library's texts begin with its own tag, "[json.exception.parse_error.101] ".
    std::string_view reason = e.what();
    if (!reason.empty() && reason[0] == '[') {
      const size_t close = reason.find("] ");
      if (close != std::string_view::npos) reason.remove_prefix(close + 2);
    }
    return base::Error(std::string(reason));
  } catch (const std::exception& e) {
    return base::Error(std::string(e.what()));
  }
}

}  // namespace palvero::server
