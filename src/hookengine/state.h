#pragma once

// The inject state: what one conversation's agent was last shown, so that the context hooks
// answer cheaply and without repeating themselves. One small JSON file per conversation below
// the client home, changed only under its path lock and replaced whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::hookengine {

struct injectState {
  std::string agent;  // whose state it is; empty for a subagent
  bool first_prompt = false;
  std::string last_view_id;            // view at the last full delivery
  std::string last_shared_id;          // shared identifier at the last full delivery
  std::string last_post_tool_view_id;  // view when a post-tool hook last looked for news
  std::string last_turn_end_view_id;
  std::set<std::string> delivered_message_ids;    // shown in full
  std::set<std::string> announced_message_ids;    // shown in full or named in a notice
  std::set<std::string> followed_up_message_ids;  // named in a follow-up
  bool compact_pending = false;  // the next prompt or post-tool hook delivers everything
  int64_t followup_count = 0;    // follow-ups since the last human prompt
  bool listening = false;        // the agent called convoq_wait since the last human prompt
  bool task_reminder = false;    // the workspace's task-list reminder, as last loaded
  bool turn_human = false;
  int64_t turn_tools = 0;
  bool turn_task_update = false;
  bool turn_reminded = false;
};

injectState newInjectState(std::string agent);

// The file form: indented by two spaces, keys in a fixed order, everything but "first_prompt"
// left out when empty, false or zero, and a final line feed.
std::string encodeInjectState(const injectState& state);
// A file's state; missing sets are empty. Anything but a JSON object of the known keys with
// their types is an error.
base::Result<injectState> decodeInjectState(std::string_view text);
// Compares the file forms.
bool statesEqual(const injectState& a, const injectState& b);

// home/state/<project key>/inject/<sha256 of the conversation ID>.json
base::Result<std::string> injectStatePath(std::string_view home, std::string_view project,
                                          std::string_view conversation_id);

// The state without the lock: a fresh one for a missing file, or one whose "agent" is not
// `agent`; an error for a file that cannot be read or decoded.
base::Result<injectState> readInjectState(const std::string& path, std::string_view agent);

// Changes the state in place; true when it changed anything.
using StateStep = std::function<bool(injectState& state)>;

// Reads, steps and writes the state under its path lock; the file is written only when the
// step, or the switch to a fresh state for another agent, changed something. A file that does
// not decode is taken for a fresh state and overwritten (and logged), so one damaged file
// cannot stop every later delivery to the conversation. The step does not run when the lock
// or the read fails.
base::Result<injectState> updateInjectState(const std::string& path, std::string_view agent,
                                            const StateStep& step);

}  // namespace palvero::hookengine
