/*
 * Checks what the hook steps decide, with states and events built in memory and no files. Two
 * tables carry most of it: the first asks unchanged whether the state alone can answer, the second
 * runs kindStep and compares the context, the follow-up, the new state and the returned flag. Each
 * row starts from a shared base state and names just what differs, so a row's edits show what it
 * depends on. The last test sends a series of events through one state, because the reminder
 * depends on what happened earlier in the turn.
 */
#include "hookengine/steps.h"

#include <functional>

#include "gtest/gtest.h"
#include "hookengine/runner.h"

namespace palvero::hookengine {
namespace {

// bob sent a normal message, carol an urgent one.
Context Inbox() {
  Context c;
  c.Workspace = "main";
  c.Agent = "alice";
  // One message of each urgency lets a case tell a full text, a notice and a follow-up apart.
  c.Messages = {{"m1", "bob", "normal", "hello"}, {"m2", "carol", "urgent", "build broke"}};
  return c;
}

// Events can take context unless a case turns that off, and an unedited prompt counts as a
// person's.
Event Make(std::string_view kind) {
  Event e;
  e.Kind = std::string(kind);
  e.CanInject = true;
  return e;
}

using Edit = std::function<void(injectState&)>;
using EventEdit = std::function<void(Event&)>;

TEST(UnchangedTest, TellsWhenTheStateAloneAnswers) {
  // The base for this table: everything was shown at "v1", the view the loop passes in. Prompt,
  // post-tool and turn end are all unchanged from here, so a false in a row comes from that row's
  // one edit or from its kind.
  auto seen = [](injectState& s) {
    s.first_prompt = true;
    s.last_view_id = s.last_post_tool_view_id = s.last_turn_end_view_id = "v1";
  };
  auto plus = [&](Edit more) {
    // Captures by copy, since the returned function outlives the parameter `more`.
    return [seen, more](injectState& s) {
      seen(s);
      more(s);
    };
  };
  struct Case {
    const char* name;
    std::string_view kind;
    Edit state;
    // nullptr leaves the std::function empty, and the loop then uses the event as Make built it.
    EventEdit event;
    bool unchanged;
  } cases[] = {
      {"prompt, same view", kPromptSubmit, seen, nullptr, true},
      {"prompt, never delivered", kPromptSubmit, plus([](auto& s) { s.first_prompt = false; }),
       nullptr, false},
      {"prompt, new view", kPromptSubmit, plus([](auto& s) { s.last_view_id = "v0"; }), nullptr,
       false},
      {"prompt, compacted", kPromptSubmit, plus([](auto& s) { s.compact_pending = true; }), nullptr,
       false},
      {"human prompt after follow-ups", kPromptSubmit, plus([](auto& s) { s.followup_count = 2; }),
       nullptr, false},
      {"human prompt while listening", kPromptSubmit, plus([](auto& s) { s.listening = true; }),
       nullptr, false},
      {"automatic prompt after follow-ups", kPromptSubmit,
       plus([](auto& s) { s.followup_count = 2; }), [](Event& e) { e.Automatic = true; }, true},
      {"follow-up prompt while listening", kPromptSubmit, plus([](auto& s) { s.listening = true; }),
       [](Event& e) { e.Prompt = "[palvero] Continue listening"; }, true},
      {"post-tool, same view", kPostTool, seen, nullptr, true},
      {"post-tool, new view", kPostTool, plus([](auto& s) { s.last_post_tool_view_id = "v0"; }),
       nullptr, false},
      {"post-tool, compacted", kPostTool, plus([](auto& s) { s.compact_pending = true; }), nullptr,
       false},
      {"first wait", kPostTool, seen, [](Event& e) { e.ToolName = "convoq_wait"; }, false},
      {"wait while listening", kPostTool, plus([](auto& s) { s.listening = true; }),
       [](Event& e) { e.ToolName = "convoq_wait"; }, true},
      {"a subagent's wait", kPostTool, seen,
       [](Event& e) {
         e.ToolName = "convoq_wait";
         // The same call without this flag must run the step to set `listening`. A subagent's wait
         // changes nothing, so the state can answer.
         e.Subagent = true;
       },
       true},
      {"turn end, same view", kTurnEnd, seen, nullptr, true},
      {"turn end, new view", kTurnEnd, plus([](auto& s) { s.last_turn_end_view_id = "v0"; }),
       nullptr, false},
      {"turn end while listening", kTurnEnd, plus([](auto& s) { s.listening = true; }), nullptr,
       false},
      {"turn end, reminder due", kTurnEnd, plus([](auto& s) {
         // turn_task_update and turn_reminded stay false, so these flags and the tool count meet
         // every condition of reminderDue while the view is still the same.
         s.task_reminder = s.turn_human = true;
         s.turn_tools = 3;
       }),
       nullptr, false},
      {"request", kRequest, seen, nullptr, false},
      {"session start", kSessionStart, seen, nullptr, false},
      {"compact", kCompact, seen, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    injectState s = newInjectState("alice");
    c.state(s);
    Event e = Make(c.kind);
    if (c.event) c.event(e);
    // The view now is "v1" for every row; a row that wants a new view sets the remembered one to
    // "v0" instead.
    EXPECT_EQ(unchanged(e, s, "v1"), c.unchanged);
  }
}

TEST(KindStepTest, DecidesPerKindAndState) {
  const Context inbox = Inbox();
  // The expected blocks come from the same formatters the steps use, so the cases test which block
  // is chosen and not its wording.
  const std::string full = FormatFull(inbox);
  const std::vector<Message> urgent_only = {inbox.Messages[1]};
  const std::vector<Message> normal_only = {inbox.Messages[0]};
  // Made from the whole inbox, while postTool hands over m2 alone. The case that uses it holds
  // only if both give the same text.
  const std::string urgent_block = FormatUrgent(inbox.Messages);
  const std::string notice = FormatNotice(normal_only);
  // Written out in full, unlike the blocks above, so the prefix, the count and the sender's place
  // are checked too.
  const std::string urgent_followup =
      "[palvero] You have 1 unacknowledged urgent convoq message(s) from carol. Read them with "
      "convoq_wait or convoq_sync, act as you see fit, and acknowledge each with "
      "convoq_acknowledge_message.";

  // A conversation that got the full context at view v0 (shared s0) and has seen both messages.
  auto delivered = [](injectState& s) {
    s.first_prompt = true;
    s.last_view_id = s.last_post_tool_view_id = s.last_turn_end_view_id = "v0";
    s.last_shared_id = "s0";
    s.delivered_message_ids = s.announced_message_ids = {"m1", "m2"};
  };
  // Delivered before the messages came.
  auto before_messages = [](injectState& s) {
    s.first_prompt = true;
    s.last_view_id = s.last_post_tool_view_id = s.last_turn_end_view_id = "v0";
    s.last_shared_id = "s0";
  };
  // Runs `a`, then `b`, so `b` wins where both set a member. Either may be empty.
  auto then = [](Edit a, Edit b) {
    return [a, b](injectState& s) {
      if (a) a(s);
      if (b) b(s);
    };
  };
  // What a full delivery by a prompt leaves behind. A post-tool case has to add
  // last_post_tool_view_id itself, because deliverFull does not set it.
  auto full_at = [](std::string view, std::string shared) {
    return [view, shared](injectState& s) {
      s.first_prompt = true;
      s.last_view_id = view;
      s.last_shared_id = shared;
      s.compact_pending = false;
      s.delivered_message_ids = s.announced_message_ids = {"m1", "m2"};
    };
  };

  struct Case {
    const char* name;
    std::string_view kind;
    EventEdit event;
    Edit before;
    std::string view, shared;  // now
    bool watcher_running;
    std::string context, followup;
    // It edits a copy of the starting state, so nullptr claims that the step changed nothing, and
    // a member not named here must keep its value.
    Edit after;  // applied to the state before
  } cases[] = {
      {"first prompt delivers everything", kPromptSubmit, nullptr, nullptr, "v1", "s1", false, full,
       "", full_at("v1", "s1")},
      {"a prompt that cannot take context only opens the turn", kPromptSubmit,
       [](Event& e) { e.CanInject = false; },
       [](injectState& s) {
         s.followup_count = 4;
         s.listening = true;
       },
       "v1", "s1", false, "", "",
       [](injectState& s) {
         // The full context was not shown, so first_prompt and last_view_id must stay empty for a
         // later prompt to deliver it.
         s.followup_count = 0;
         s.listening = false;
       }},
      {"a human prompt with nothing new resets the follow-ups", kPromptSubmit, nullptr,
       then(delivered,
            [](injectState& s) {
              s.followup_count = 3;
              s.listening = true;
            }),
       "v0", "s0", false, "", "",
       [](injectState& s) {
         // View v0 was already delivered, so no context comes, yet the two resets still count as a
         // change.
         s.followup_count = 0;
         s.listening = false;
       }},
      {"an automatic prompt keeps them", kPromptSubmit, [](Event& e) { e.Automatic = true; },
       then(delivered, [](injectState& s) { s.followup_count = 3; }), "v0", "s0", false, "", "",
       nullptr},
      {"a prompt after a change delivers again", kPromptSubmit, nullptr, delivered, "v1", "s0",
       false, full, "", full_at("v1", "s0")},
      {"post-tool with the same view adds nothing", kPostTool, nullptr, delivered, "v0", "s0",
       false, "", "", nullptr},
      {"post-tool of the agent's own news: urgent in full, the rest named", kPostTool, nullptr,
       before_messages, "v1", "s0", false, urgent_block + notice, "",
       [](injectState& s) {
         // From empty sets at view v1 with the shared identifier still s0: m2 is urgent and lands
         // in both sets, m1 is only named and lands in the announced set. A later full delivery
         // can still show m1.
         s.last_post_tool_view_id = "v1";
         s.delivered_message_ids = {"m2"};
         s.announced_message_ids = {"m1", "m2"};
       }},
      {"news already named is not named again", kPostTool, nullptr,
       then(before_messages,
            [](injectState& s) {
              // The sets as the case above leaves them. The view moves on to v2, but m2 is
              // delivered and m1 announced, so both lists stay empty and only the view is
              // recorded.
              s.delivered_message_ids = {"m2"};
              s.announced_message_ids = {"m1", "m2"};
            }),
       "v2", "s0", false, "", "", [](injectState& s) { s.last_post_tool_view_id = "v2"; }},
      {"post-tool after a shared change delivers everything", kPostTool, nullptr, before_messages,
       "v1", "s1", false, full, "",
       then(full_at("v1", "s1"), [](injectState& s) { s.last_post_tool_view_id = "v1"; })},
      {"post-tool after compaction delivers everything at the same view", kPostTool, nullptr,
       then(delivered, [](injectState& s) { s.compact_pending = true; }), "v0", "s0", false, full,
       "", full_at("v0", "s0")},
      {"post-tool before any full delivery delivers everything", kPostTool, nullptr, nullptr, "v1",
       "s1", false, full, "",
       then(
           [full_at](injectState& s) {
             full_at("v1", "s1")(s);
             // Only promptSubmit sets first_prompt, so after this delivery the next prompt that
             // can take context delivers in full once more.
             s.first_prompt = false;
           },
           [](injectState& s) { s.last_post_tool_view_id = "v1"; })},
      {"convoq_wait starts listening", kPostTool, [](Event& e) { e.ToolName = "convoq_wait"; },
       delivered, "v0", "s0", false, "", "", [](injectState& s) { s.listening = true; }},
      {"a subagent's convoq_wait does not", kPostTool,
       [](Event& e) {
         e.ToolName = "convoq_wait";
         e.Subagent = true;
       },
       delivered, "v0", "s0", false, "", "", nullptr},
      {"turn end names an urgent message once", kTurnEnd, nullptr, delivered, "v1", "s0", false, "",
       urgent_followup,
       [](injectState& s) {
         // m2 is in the delivered set already; the follow-up goes by its own set, so having been
         // shown does not prevent it. The normal m1 is never followed up.
         s.last_turn_end_view_id = "v1";
         s.followed_up_message_ids = {"m2"};
         s.followup_count = 1;
       }},
      {"a listening agent without a watcher is told to listen", kTurnEnd, nullptr,
       then(delivered,
            [](injectState& s) {
              // With m2 already followed up, the urgent branch finds nothing and the listening
              // branch gets its turn.
              s.followed_up_message_ids = {"m2"};
              s.listening = true;
            }),
       "v0", "s0", false, "", std::string(kListeningFollowup),
       [](injectState& s) { s.followup_count = 1; }},
      {"a running watcher listens for it", kTurnEnd, nullptr,
       then(delivered,
            [](injectState& s) {
              // The same state as above with a watcher running: the listening branch is passed
              // over, the reminder is off, and the state stays as it was.
              s.followed_up_message_ids = {"m2"};
              s.listening = true;
            }),
       "v0", "s0", true, "", "", nullptr},
      {"a turn that did not end normally gets no follow-up", kTurnEnd,
       [](Event& e) { e.TurnStatus = "not-end-turn"; }, delivered, "v1", "s0", false, "", "",
       [](injectState& s) { s.last_turn_end_view_id = "v1"; }},
      {"the fuse stops follow-ups", kTurnEnd, nullptr,
       then(delivered, [](injectState& s) { s.followup_count = MaxFollowups; }), "v1", "s0", false,
       "", "", [](injectState& s) { s.last_turn_end_view_id = "v1"; }},
      {"a due reminder", kTurnEnd, nullptr,
       then(delivered,
            [](injectState& s) {
              // Keeps the urgent branch from taking the turn's one follow-up; `listening` is
              // false, so the reminder is reached.
              s.followed_up_message_ids = {"m2"};
              s.turn_human = true;
              // The least number of tools that makes the reminder due; the last test shows that
              // two are not enough.
              s.turn_tools = 3;
            }),
       "v0", "s0", false, "", std::string(kReminderFollowup),
       [](injectState& s) {
         s.turn_reminded = true;
         s.task_reminder = true;
         s.followup_count = 1;
       }},
      {"a request that can inject always delivers", kRequest, nullptr, delivered, "v0", "s0", false,
       full, "", nullptr},
      {"a request that cannot adds nothing", kRequest, [](Event& e) { e.CanInject = false; },
       before_messages, "v1", "s1", false, "", "", nullptr},
      {"messages that left the inbox are forgotten", kPostTool, nullptr,
       then(delivered,
            [](injectState& s) {
              // m0 is not in the inbox, so it must go from all three sets. The view is unchanged
              // and postTool returns early, which shows that pruning does not depend on it.
              s.delivered_message_ids.insert("m0");
              s.announced_message_ids.insert("m0");
              s.followed_up_message_ids.insert("m0");
            }),
       "v0", "s0", false, "", "",
       [](injectState& s) {
         s.delivered_message_ids.erase("m0");
         s.announced_message_ids.erase("m0");
         s.followed_up_message_ids.erase("m0");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case, because the next line changes it.
    Context context = inbox;
    // The reminder case runs with the workspace's reminder on; the others with it off.
    context.TaskReminder = c.followup == kReminderFollowup;
    Event e = Make(c.kind);
    // Plain text without the follow-up prefix, so a prompt event counts as a person's unless the
    // edit below says otherwise.
    e.Prompt = "fix the build";
    if (c.event) c.event(e);
    injectState s = newInjectState("alice");
    if (c.before) c.before(s);
    // Copied before kindStep changes `s` in place.
    injectState expected = s;
    if (c.after) c.after(expected);
    // kindStep copies the flag from the context whatever the event, so it is expected here in
    // general and not left to the case.
    if (context.TaskReminder) expected.task_reminder = true;

    Decision d;
    // StepInput holds references to the event and the context, so both must outlive the call; the
    // watcher reads the case's flag when asked.
    StepInput input{
        .event = e, .context = context, .view = c.view, .shared = c.shared, .watcher_running = [&] {
          return c.watcher_running;
        }};
    const bool changed = kindStep(input, s, d);

    EXPECT_EQ(d.Context, c.context);
    EXPECT_EQ(d.Followup, c.followup);
    // Comparing the text form makes a failure print both states in full.
    EXPECT_EQ(encodeInjectState(s), encodeInjectState(expected));
    // `s` has been changed by now, so the starting state is built again. The flag must be true
    // exactly when the text forms differ, since a caller relies on it to write the file.
    EXPECT_EQ(changed, !statesEqual(s, [&] {
                injectState before = newInjectState("alice");
                if (c.before) c.before(before);
                return before;
              }()));
  }
}

TEST(TrackTurnTest, CountsTheToolsOfAHumanTurn) {
  Context context = Inbox();
  context.TaskReminder = true;
  injectState s = newInjectState("alice");
  // Without this the first turn end would go to the urgent m2 and not to the reminder.
  s.followed_up_message_ids = {"m2"};
  // Every event runs on the same `s`, so counts carry over from call to call. The view stays "v"
  // throughout, which leaves the turn's own fields to decide.
  auto run = [&](std::string_view kind, std::string tool = "", bool automatic = false) {
    Event e = Make(kind);
    e.ToolName = std::move(tool);
    e.Automatic = automatic;
    e.Prompt = "go";
    Decision d;
    // watcher_running is left empty; no tool here starts listening, so it is not asked for.
    kindStep({.event = e, .context = context, .view = "v", .shared = "s"}, s, d);
    return d.Followup;
  };
  run(kPromptSubmit);
  run(kPostTool, "Bash");
  run(kPostTool, "convoq_read_note");
  // Nothing is marked as reminded at this point, so the same turn can still get the reminder
  // later.
  EXPECT_EQ(run(kTurnEnd), "");  // two tools
  run(kPostTool, "Edit");
  // The third tool reaches the minimum.
  EXPECT_EQ(run(kTurnEnd), kReminderFollowup);
  // turn_tools is still 3, so turn_reminded alone holds the reminder back.
  EXPECT_EQ(run(kTurnEnd), "");  // once per turn

  run(kPromptSubmit);  // a new human turn starts counting again
  EXPECT_EQ(s.turn_tools, 0);
  EXPECT_FALSE(s.turn_reminded);
  // Three tools again, the middle one the update. The count is high enough, so only
  // turn_task_update can stop the reminder.
  for (int i = 0; i < 3; ++i) run(kPostTool, i == 1 ? "convoq_task_update" : "Bash");
  EXPECT_EQ(run(kTurnEnd), "");  // the list was updated

  run(kPromptSubmit, "", /*automatic=*/true);  // not a person's turn
  for (int i = 0; i < 3; ++i) run(kPostTool, "Bash");
  // Checked directly, because the empty follow-up below does not prove it: an automatic prompt
  // keeps the counts, so turn_tools goes from 3 to 6 and turn_task_update is still true from the
  // turn before.
  EXPECT_FALSE(s.turn_human);
  EXPECT_EQ(run(kTurnEnd), "");

  // A subagent's events do not count.
  injectState sub = newInjectState("");
  Event e = Make(kPostTool);
  e.Subagent = true;
  Decision d;
  // The reminder is on in this context, so the count stays 0 only because kindStep skips trackTurn
  // for a subagent.
  kindStep({.event = e, .context = context, .view = "v", .shared = "s"}, sub, d);
  EXPECT_EQ(sub.turn_tools, 0);
}

}  // namespace
}  // namespace palvero::hookengine
