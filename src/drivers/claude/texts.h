#pragma once

// What the driver tells agents about their inbox watcher, and the user after an install.

#include <string>
#include <string_view>

namespace palvero::drivers::claude {

inline constexpr std::string_view kInstallInstructions =
    "Start a new Claude Code session (claude in a terminal, or a new session in the Code tab of "
    "Claude Desktop) to load the palvero MCP server and hooks. For Cowork, use palvero-client "
    "install cowork.";

// The one text that every watcher text carries, for the watcher command given.
std::string WatcherInstructionFor(std::string_view watcher_command);
// Added to a prompt or tool result when no watcher runs.
std::string WatcherReminder(std::string_view instruction);
// The follow-up that continues a turn that ended without a running watcher.
std::string WatcherFollowup(std::string_view instruction);
// Appended to a successful join reply: empty for an empty conversation ID.
std::string JoinAddendumFor(std::string_view conversation_id, std::string_view instruction);

}  // namespace palvero::drivers::claude
