#pragma once

// Claude Code's hook payload in, the hook engine's decision out in Claude Code's reply form.
// Claude Code runs `palvero-client hook claude` on each of its hook events with one JSON
// object on standard input and reads one JSON object from standard output:
//
//   in   {"hook_event_name": "PreToolUse", "session_id": "...", "cwd": "...",
//         "tool_name": "mcp__palvero__convoq_post_message", "tool_input": {...}, ...}
//   out  {"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "allow",
//         "updatedInput": {...}}}   or   {}
//
// The codec also reminds an agent whose inbox watcher is not running to start one.

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "hookengine/event.h"

namespace palvero::drivers::claude {

using namespace std::chrono_literals;

inline constexpr std::string_view kClientDisplayName = "Claude Code";
// How Claude Code prefixes the tools of our MCP server.
inline constexpr std::string_view kToolPrefix = "mcp__palvero__";
inline constexpr std::string_view kEnvProjectDir = "CLAUDE_PROJECT_DIR";
inline constexpr base::Duration kReminderInterval = 10min;
inline constexpr std::string_view kAttributionFailed = "palvero attribution hook failed: ";

// One managed Claude Code hook event: its name, the matcher of its group (empty: none) and
// the engine's kind. The table's order is the order in which install appends the groups.
struct ManagedEvent {
  std::string_view name;
  std::string_view matcher;
  std::string_view kind;
};
inline constexpr ManagedEvent kManagedEvents[] = {
    {"SessionStart", "", hookengine::kSessionStart},
    {"UserPromptSubmit", "", hookengine::kPromptSubmit},
    {"PreToolUse", "^mcp__palvero__", hookengine::kPreTool},
    {"PostToolUse", "", hookengine::kPostTool},
    {"PreCompact", "", hookengine::kCompact},
    {"Stop", "", hookengine::kTurnEnd},
};
const ManagedEvent* FindManagedEvent(std::string_view name);

// The keys of the payload that the codec reads; every other key is ignored.
struct Input {
  std::string hook_event_name;
  std::string session_id;
  std::string cwd;
  std::string tool_name;
  std::string tool_input;  // raw JSON; empty when absent
  std::string prompt;
  bool stop_hook_active = false;
  std::string agent_id;
};

// A payload: a leading byte-order mark is skipped and blank text is an empty payload. Key case
// does not matter; a known key of the wrong type fails, as does anything but one JSON object.
base::Result<Input> DecodeInput(std::string_view text);

// The engine's event for a payload, with the project folder Claude Code gave in its
// environment (empty when none).
hookengine::Event MakeEvent(const Input& input, const ManagedEvent& event,
                            std::string_view env_project_dir);

// The reply line (with its line feed) for the engine's decision.
std::string EncodeReply(const hookengine::Event& event, const hookengine::Decision& decision);

// What the codec takes from around it; the defaults are the process's.
struct HookSurroundings {
  std::function<base::Result<hookengine::Decision>(std::stop_token, hookengine::Event)> handle;
  std::function<bool(std::string_view project, std::string_view conversation_id,
                     base::Duration interval)>
      reminder_due;
  std::function<void(std::string_view project, std::string_view conversation_id)> reset_reminder;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The watcher instruction of a conversation.
  std::function<std::string(std::string_view conversation_id)> watcher_instruction;
};
HookSurroundings ProcessHookSurroundings();

// Reads one payload from `in` and writes the reply to `out`. Fails only when the engine fails
// on an event other than a pre-tool one, or when the reply cannot be written; a payload that
// cannot be read is answered "{}".
base::Result<> RunCodec(std::stop_token stop, std::istream& in, std::ostream& out,
                        const HookSurroundings& surroundings);

}  // namespace palvero::drivers::claude
