#pragma once

// What a context hook decides from the inject state: whether nothing changed for the agent,
// and the step each kind of event runs on the state under its lock.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hookengine/context/context.h"
#include "hookengine/event.h"
#include "hookengine/state.h"

namespace palvero::hookengine {

inline constexpr std::string_view kListeningFollowup =
    "[palvero] Continue listening for convoq messages: call convoq_wait. Act on anything that "
    "arrives and acknowledge it with convoq_acknowledge_message.";
inline constexpr std::string_view kReminderFollowup =
    "[palvero] If this turn started, finished or dropped a piece of work, update your convoq "
    "task list with convoq_task_update (and tell the agent that asked, if it is done). If nothing "
    "changed, reply \"no change\" and stop.";

// What one step works with besides the state.
struct StepInput {
  const Event& event;
  const Context& context;  // loaded for this event
  std::string view;        // the agent's view identifier now
  std::string shared;      // the shared identifier now
  std::function<bool()> watcher_running;
};

// Nothing changed for the agent: the hook may answer from the state alone.
bool unchanged(const Event& event, const injectState& state, std::string_view view);
// The task-list reminder is due at this turn's end.
bool reminderDue(const injectState& state);
// Counts the turn's tool calls and whether the task list was updated; true when it changed
// anything.
bool trackTurn(const Event& event, injectState& state);
// The step of a prompt, post-tool, turn-end or request event; fills the decision and tells
// whether the state changed.
bool kindStep(const StepInput& input, injectState& state, Decision& decision);
// "[palvero] You have N unacknowledged urgent convoq message(s) from ...".
std::string urgentFollowup(std::span<const Message> messages);

}  // namespace palvero::hookengine
