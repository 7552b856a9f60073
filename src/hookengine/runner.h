#pragma once

// The hook engine: one event in, one decision out. A pre-tool event gets the hidden
// attribution arguments that tell the gateway which conversation calls (or is refused); every
// other kind goes to the context hook, which injects the workspace context from the local
// mirror, inbox news or a follow-up, or nothing when nothing changed for the agent.
//
//   auto decision = hookengine::Handle(stop, event);
//   if (!decision) return decision.error();  // only an unknown kind
//
// Each hook is a process of its own; nothing is kept in memory between events. What persists
// per conversation is the inject state (state.h).

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "hookengine/event.h"
#include "hookengine/logtarget.h"

namespace palvero::hookengine {

// Each server call of a hook, and its connection.
inline constexpr base::Duration hookHTTPTimeout = std::chrono::milliseconds(1500);
inline constexpr base::Duration hookDialTimeout = std::chrono::milliseconds(500);
inline constexpr int64_t MaxFollowups = 50;
// Tool calls in a human turn after which the task-list reminder is due.
inline constexpr int64_t taskReminderMinTools = 3;

inline constexpr std::string_view kJoinTool = "convoq_join";
inline constexpr std::string_view kWaitTool = "convoq_wait";
inline constexpr std::string_view kTaskUpdateTool = "convoq_task_update";

// What the engine takes from around it; the defaults are the process's.
struct Surroundings {
  TargetSources target;
  // Whether the conversation's inbox watcher runs (its heartbeat is fresh).
  std::function<bool(const std::string& project, const std::string& conversation_id)>
      watcher_running;
  base::Duration http_timeout = hookHTTPTimeout;
  base::Duration dial_timeout = hookDialTimeout;
};
Surroundings ProcessSurroundings();

// The decision for the event. Fails only for a kind the engine does not know ("unknown hook
// event %q"); every other trouble is answered inside the decision (a denial or a warning), so
// that the application always gets a well-formed answer.
base::Result<Decision> Handle(std::stop_token stop, Event event);
base::Result<Decision> Handle(std::stop_token stop, Event event, const Surroundings& surroundings);

// The tool call's arguments: an object; empty or null input is an empty one, and a JSON string
// holding an object (arguments encoded twice) is decoded once more. Nothing for anything else.
std::optional<nlohmann::json> decodeToolInput(std::string_view raw);

// The names of the sections whose markers the injected text holds, in a fixed order, joined
// by ","; "none" when it holds none.
std::string contextSections(std::string_view context);

}  // namespace palvero::hookengine
