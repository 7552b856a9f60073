#pragma once

// The instructions the gateway's MCP server sends at initialisation.

#include <string>
#include <string_view>

namespace palvero::gateway {

// What the gateway adds to the server's own instructions: who runs the tools, and what to do
// when they are missing.
inline constexpr std::string_view kClientParagraph =
    "The palvero-client program runs these tools, the hooks and the inbox watcher. If the "
    "tools are missing or fail, follow the palvero skill (or run \"palvero-client skill\"): "
    "tell the user, and do not run other palvero-client commands to work around it.";

// The driver's extra instructions, trimmed, and a blank line before the fixed text (the
// server's instructions and the paragraph above); the fixed text alone when there are none.
std::string serverInstructions(std::string_view extra);

}  // namespace palvero::gateway
