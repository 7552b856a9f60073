#pragma once

// The tool-list rules of the gateway: its own tool names, the form in which it advertises a
// server tool, when two tool records count as the same, and the server URL checks and
// endpoint of the remote session.

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcpsdk/types.h"

namespace palvero::gateway {

// The gateway's own tools. A server tool with one of these names is never advertised or
// forwarded: the local tool of that name stays.
inline constexpr std::array<std::string_view, 10> kLocalToolNames = {
    "convoq_join",        "convoq_leave",        "convoq_status",    "convoq_sync",
    "convoq_list_files",  "convoq_search_files", "convoq_read_file", "convoq_create_file",
    "convoq_update_file", "convoq_delete_file",
};
bool IsLocalTool(std::string_view name);

// The tool with "additionalProperties" set to true on an object input schema, so the
// application may send the hidden arguments its hooks add; other schemas stay as they are.
mcpsdk::Tool permissiveSchema(const mcpsdk::Tool& tool);

// The gateway's MCP server lists only tools whose input schema is an object schema; others
// are left out.
bool HasObjectSchema(const mcpsdk::Tool& tool);

// Same description byte for byte and same input schema (compared by canonicalJSON); titles,
// output schemas and annotations do not count.
bool sameTool(const mcpsdk::Tool& a, const mcpsdk::Tool& b);

// The value's compact JSON with every object's members sorted by name; empty on failure.
std::string canonicalJSON(const mcpsdk::Json& value);

// A server URL the gateway connects to: http, https or tailnet, a host, and no user
// information, query or fragment.
base::Result<> validateServerURL(std::string_view text);

// The server's MCP endpoint: trailing "/" dropped, "tailnet://" sent as plain "http://" to the
// same host (the tailnet transport carries it), then "/mcp".
std::string remoteMCPEndpoint(std::string_view server_url);

}  // namespace palvero::gateway
