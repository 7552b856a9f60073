/*
 * Decides what a hook event tells the agent and updates the inject state to match. A caller can
 * ask unchanged first, which looks at the state alone; kindStep does the full work with the loaded
 * context. It forgets messages that are gone, counts the turn, then hands over to the step for the
 * event's kind, which fills the decision and notes in the state what was shown. Those notes keep
 * later events from repeating it. The conditions in unchanged and in the steps belong together:
 * one changed alone makes hooks skip needed work.
 */
#include "hookengine/steps.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "hookengine/runner.h"
#include "logging/logging.h"

namespace palvero::hookengine {
namespace {

constexpr std::string_view kUrgentFollowup =
    "%sYou have %d unacknowledged urgent convoq message(s) from %s. Read them with convoq_wait or "
    "convoq_sync, act as you see fit, and acknowledge each with convoq_acknowledge_message.";
constexpr std::string_view kLogFuse = "hook follow-up fuse reached count=%d";

std::vector<std::string> Senders(std::span<const Message> messages) {
  std::vector<std::string> senders;
  for (const Message& m : messages) {
    // Keeps the order of first appearance: messages from bob, carol and bob give "bob, carol".
    if (std::find(senders.begin(), senders.end(), m.Sender) == senders.end()) {
      senders.push_back(m.Sender);
    }
  }
  return senders;
}

bool WaitCall(const Event& event) {
  return event.ToolName == kWaitTool && !event.Subagent;
}

// Drops the IDs of messages that left the inbox.
void pruneMessages(injectState& s, std::span<const Message> inbox) {
  auto keep = [&](std::set<std::string>& ids) {
    // This keeps the sets no larger than the inbox. An ID that left and comes back counts as new.
    std::erase_if(ids, [&](const std::string& id) {
      return std::none_of(inbox.begin(), inbox.end(), [&](const Message& m) { return m.ID == id; });
    });
  };
  keep(s.delivered_message_ids);
  keep(s.announced_message_ids);
  keep(s.followed_up_message_ids);
}

std::string deliverFull(const StepInput& in, injectState& s) {
  s.last_view_id = in.view;
  s.last_shared_id = in.shared;
  s.compact_pending = false;
  // Marked in both sets, so postTool neither repeats these messages nor names them. first_prompt
  // and last_post_tool_view_id are left to the callers.
  for (const Message& m : in.context.Messages) {
    s.delivered_message_ids.insert(m.ID);
    s.announced_message_ids.insert(m.ID);
  }
  return FormatFull(in.context);
}

void promptSubmit(const StepInput& in, injectState& s, Decision& d) {
  // Done before the CanInject check, because a person's prompt opens a new round even when no
  // context can be added.
  if (in.event.HumanPrompt()) {
    s.followup_count = 0;
    s.listening = false;
  }
  if (!in.event.CanInject) return;
  if (s.first_prompt && in.view == s.last_view_id && !s.compact_pending) return;
  s.first_prompt = true;
  d.Context = deliverFull(in, s);
}

void postTool(const StepInput& in, injectState& s, Decision& d) {
  if (WaitCall(in.event)) s.listening = true;
  // Without CanInject the view is not recorded, so the news waits for a later post-tool event that
  // can take it.
  if ((in.view == s.last_post_tool_view_id && !s.compact_pending) || !in.event.CanInject) return;
  s.last_post_tool_view_id = in.view;
  // An empty last_view_id means that no full delivery has happened yet.
  if (s.compact_pending || s.last_view_id.empty() || in.shared != s.last_shared_id) {
    d.Context = deliverFull(in, s);
    return;
  }
  // Only the agent's own view changed: urgent messages in full, the others named once.
  std::vector<Message> urgent, normal;
  for (const Message& m : in.context.Messages) {
    // Tests the delivered set, not the announced one: a message that was only named still comes in
    // full if it is urgent now.
    if (s.delivered_message_ids.contains(m.ID)) continue;
    if (IsUrgent(m)) {
      urgent.push_back(m);
      s.delivered_message_ids.insert(m.ID);
      s.announced_message_ids.insert(m.ID);
    } else if (!s.announced_message_ids.contains(m.ID)) {
      normal.push_back(m);
      s.announced_message_ids.insert(m.ID);
    }
  }
  d.Context = FormatUrgent(urgent) + FormatNotice(normal);
}

void turnEnd(const StepInput& in, injectState& s, Decision& d) {
  s.last_turn_end_view_id = in.view;
  // An empty status is treated like a completed turn.
  if (!in.event.TurnStatus.empty() && in.event.TurnStatus != kTurnCompleted) return;
  // Each follow-up can lead to another turn end, so the count bounds the chain until a person's
  // prompt sets it back to 0.
  if (s.followup_count >= MaxFollowups) {
    logging::L_warn(kLogFuse, s.followup_count);
    return;
  }
  std::vector<Message> urgent;
  for (const Message& m : in.context.Messages) {
    if (IsUrgent(m) && !s.followed_up_message_ids.contains(m.ID)) {
      urgent.push_back(m);
      s.followed_up_message_ids.insert(m.ID);
    }
  }
  // At most one follow-up per turn end: urgent messages go before listening, and listening before
  // the reminder.
  if (!urgent.empty()) {
    ++s.followup_count;
    d.Followup = urgentFollowup(urgent);
  } else if (s.listening && !(in.watcher_running && in.watcher_running())) {
    ++s.followup_count;
    d.Followup = std::string(kListeningFollowup);
  } else if (reminderDue(s)) {
    s.turn_reminded = true;
    ++s.followup_count;
    d.Followup = std::string(kReminderFollowup);
  }
}

}  // namespace

bool unchanged(const Event& event, const injectState& s, std::string_view view) {
  if (event.Kind == kPromptSubmit) {
    // The step has to run here even at the same view, or the count and the listening flag would
    // not be reset.
    if (event.HumanPrompt() && (s.followup_count > 0 || s.listening)) return false;
    return s.first_prompt && view == s.last_view_id && !s.compact_pending;
  }
  if (event.Kind == kPostTool) {
    if (WaitCall(event) && !s.listening) return false;
    return view == s.last_post_tool_view_id && !s.compact_pending;
  }
  if (event.Kind == kTurnEnd) {
    // A watcher can stop without any change to the view, so a listening agent always needs the
    // step.
    return !s.listening && view == s.last_turn_end_view_id && !reminderDue(s);
  }
  return false;
}

bool reminderDue(const injectState& s) {
  return s.task_reminder && s.turn_human && !s.turn_reminded && !s.turn_task_update &&
         s.turn_tools >= taskReminderMinTools;
}

bool trackTurn(const Event& event, injectState& s) {
  // std::tie holds references, so `before` follows every change to `s`; `was` copies the values
  // and keeps the old ones. Comparing the two at the end finds the change.
  const auto before = std::tie(s.turn_human, s.turn_tools, s.turn_task_update, s.turn_reminded);
  const std::tuple<bool, int64_t, bool, bool> was = before;
  if (event.Kind == kPostTool) {
    ++s.turn_tools;
    if (event.ToolName == kTaskUpdateTool) s.turn_task_update = true;
  } else if (event.Kind == kPromptSubmit) {
    if (event.HumanPrompt()) {
      s.turn_human = true;
      s.turn_tools = 0;
      s.turn_task_update = false;
      s.turn_reminded = false;
    } else {
      // The counts stay as they are; with turn_human false no reminder can become due.
      s.turn_human = false;
    }
  }
  return was != before;
}

bool kindStep(const StepInput& in, injectState& s, Decision& d) {
  const injectState before = s;
  pruneMessages(s, in.context.Messages);
  // Set before trackTurn, which runs only with the reminder on, and before turnEnd, which reads it
  // through reminderDue.
  s.task_reminder = in.context.TaskReminder;
  if (s.task_reminder && !in.event.Subagent) trackTurn(in.event, s);
  if (in.event.Kind == kRequest) {
    if (in.event.CanInject) d.Context = deliverFull(in, s);
  } else if (in.event.Kind == kPromptSubmit) {
    promptSubmit(in, s, d);
  } else if (in.event.Kind == kPostTool) {
    postTool(in, s, d);
  } else if (in.event.Kind == kTurnEnd) {
    turnEnd(in, s, d);
  }
  // Compared as text with the copy taken at the start, so pruning and turn counting are included
  // and a value set to what it already was is no change.
  return !statesEqual(before, s);
}

std::string urgentFollowup(std::span<const Message> messages) {
  return base::Sprintf(kUrgentFollowup, kFollowupPrefix, messages.size(),
                       base::Join(Senders(messages), ", "));
}

}  // namespace palvero::hookengine
