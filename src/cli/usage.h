#pragma once

// The usage texts of both programs and the notice to agents.

#include <ostream>
#include <string>
#include <string_view>

namespace palvero::cli {

inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleServer = "server";

// Three lines, no line break after the last; also ends the refusal of "mcp" and "hook" at a
// console.
extern const std::string_view kAgentsNotice;

// The role's usage text, ending with a line break: "server" gets the server's, any other role
// the client's.
std::string UsageText(std::string_view role);
void PrintUsage(std::ostream& out, std::string_view role);

}  // namespace palvero::cli
