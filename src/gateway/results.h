#pragma once

// The only three shapes of the gateway's tool results. Its handlers never answer with a
// protocol-level error: a failure is a result flagged as an error whose text is the message.

#include <string>

#include "base/error.h"
#include "mcpsdk/types.h"

namespace palvero::gateway {

mcpsdk::ToolResult textResult(std::string text);
mcpsdk::ToolResult toolFailure(const base::Error& err);
// The value's compact JSON ("<", ">" and "&" as Unicode escapes) as the one text item, and
// the same JSON read back as the structured content.
mcpsdk::ToolResult structuredResult(const mcpsdk::Json& value);

}  // namespace palvero::gateway
