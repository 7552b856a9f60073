/*
 * Checks the codec step by step and then as a whole. Table tests cover a payload's way from text
 * to Input, from Input to the engine's Event, and from a Decision to the reply line. The CodecRun
 * fixture then sends payloads through RunCodec with a replaced engine, reminder clock and
 * environment: a test sets the fixture's fields, calls Run, and looks at the reply and the
 * recorded calls. The last test pins the wording of the watcher texts that the reminders are made
 * of.
 */
#include "drivers/claude/codec.h"

#include <sstream>

#include "drivers/claude/texts.h"
#include "gtest/gtest.h"

namespace palvero::drivers::claude {
namespace {

using hookengine::Decision;
using hookengine::Event;

// A case whose decoding must fail leaves `want` empty, since it is never compared. Decoding trims
// nothing: the session " s1 " keeps its spaces here and loses them only in MakeEvent.
TEST(ClaudeCodecTest, DecodesPayloads) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Fields a case does not name stay at Input's defaults, so each good case also checks that
    // absent keys leave their fields untouched.
    Input want;
  } cases[] = {
      {"empty", "", true, {}},
      {"blank", " \n\t ", true, {}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"hook_event_name\":\"Stop\"}",
       true,
       {.hook_event_name = "Stop"}},
      {"null", "null", true, {}},
      {"every key",
       R"({"hook_event_name":"PreToolUse","session_id":" s1 ","cwd":"/p","tool_name":"t",)"
       R"("tool_input":{"b":[1,2],"a":"x"},"prompt":"hi","stop_hook_active":true,"agent_id":"a1",)"
       R"("transcript_path":"/t.jsonl","tool_response":{"x":1}})",
       true,
       {.hook_event_name = "PreToolUse",
        .session_id = " s1 ",
        .cwd = "/p",
        .tool_name = "t",
        .tool_input = R"({"b":[1,2],"a":"x"})",
        .prompt = "hi",
        .stop_hook_active = true,
        .agent_id = "a1"}},
      {"key case does not matter",
       R"({"Hook_Event_Name":"Stop","SESSION_ID":"s2","Stop_Hook_Active":false})",
       true,
       {.hook_event_name = "Stop", .session_id = "s2"}},
      {"tool input that is a string stays raw",
       R"({"tool_input":"{\"a\":1}"})",
       true,
       {.tool_input = R"("{\"a\":1}")"}},
      {"nulls leave fields empty", R"({"session_id":null,"stop_hook_active":null})", true, {}},
      {"a text of the wrong type", R"({"session_id":5})", false, {}},
      {"a flag of the wrong type", R"({"stop_hook_active":"yes"})", false, {}},
      {"an array", "[1]", false, {}},
      {"malformed", "{\"session_id\":", false, {}},
      {"two values", "{} {}", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeInput(c.text);
    // Asserted rather than expected because the lines below dereference `got`; a wrong outcome
    // ends the test at this case.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->hook_event_name, c.want.hook_event_name);
    EXPECT_EQ(got->session_id, c.want.session_id);
    EXPECT_EQ(got->cwd, c.want.cwd);
    EXPECT_EQ(got->tool_name, c.want.tool_name);
    // Compared as text, not as JSON. The "every key" case has "b" before "a", so an input that was
    // parsed and written again with sorted keys would fail.
    EXPECT_EQ(got->tool_input, c.want.tool_input);
    EXPECT_EQ(got->prompt, c.want.prompt);
    EXPECT_EQ(got->stop_hook_active, c.want.stop_hook_active);
    EXPECT_EQ(got->agent_id, c.want.agent_id);
  }
}

// Walks through all six managed events. `can_inject` holds for the prompt and the tool result
// only, the same two events for which EncodesReplies expects the engine's context in the reply.
TEST(ClaudeCodecTest, EveryManagedEventHasItsKind) {
  struct Case {
    const char* event;
    std::string_view kind;
    bool can_inject;
  } cases[] = {
      {"SessionStart", hookengine::kSessionStart, false},
      {"UserPromptSubmit", hookengine::kPromptSubmit, true},
      {"PreToolUse", hookengine::kPreTool, false},
      {"PostToolUse", hookengine::kPostTool, true},
      {"PreCompact", hookengine::kCompact, false},
      {"Stop", hookengine::kTurnEnd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const ManagedEvent* managed = FindManagedEvent(c.event);
    // The next statement dereferences the entry, so a missing one must end the test here.
    ASSERT_NE(managed, nullptr);
    Event e = MakeEvent({.hook_event_name = c.event, .session_id = "s"}, *managed, "");
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Name, c.event);
    EXPECT_EQ(e.Client, "Claude Code");
    EXPECT_EQ(e.CanInject, c.can_inject);
    // The payload leaves stop_hook_active false, so Stop counts as a completed turn; the other
    // kinds have no turn status.
    EXPECT_EQ(e.TurnStatus, c.kind == hookengine::kTurnEnd ? "completed" : "");
  }
  // Event names match exactly, unlike payload keys: "stop" is not "Stop". The empty name is no
  // event either, which is why an empty payload can be decoded and still never reach the engine.
  for (const char* other : {"stop", "Notification", "SubagentStop", ""}) {
    EXPECT_EQ(FindManagedEvent(other), nullptr) << other;
  }
}

// Each case fills in just the payload keys it is about and brings its own check, because the cases
// look at different fields of the event.
TEST(ClaudeCodecTest, BuildsTheEventFromThePayload) {
  const ManagedEvent& prompt = *FindManagedEvent("UserPromptSubmit");
  const ManagedEvent& pre = *FindManagedEvent("PreToolUse");
  const ManagedEvent& stop = *FindManagedEvent("Stop");
  struct Case {
    const char* name;
    Input in;
    const ManagedEvent& event;
    std::string env_dir;
    std::function<void(const Event&)> check;
  } cases[] = {
      {"the environment's project folder wins over cwd",
       {.cwd = "/c"},
       prompt,
       " /env/dir/ ",
       [](const Event& e) { EXPECT_EQ(e.ProjectRoot, "/env/dir"); }},
      {"cwd trimmed of white space and trailing separators",
       {.cwd = " /a/b/\\/ "},
       prompt,
       "  ",
       [](const Event& e) { EXPECT_EQ(e.ProjectRoot, "/a/b"); }},
      {"cwd cleaned",
       {.cwd = "/a//b/./c"},
       prompt,
       "",
       [](const Event& e) { EXPECT_EQ(e.ProjectRoot, "/a/b/c"); }},
      {"no folder at all", {}, prompt, "", [](const Event& e) { EXPECT_EQ(e.ProjectRoot, ""); }},
      {"session trimmed",
       {.session_id = "\t s9 \n"},
       prompt,
       "",
       [](const Event& e) { EXPECT_EQ(e.ConversationID, "s9"); }},
      {"our prefix goes",
       {.tool_name = "mcp__palvero__convoq_join"},
       pre,
       "",
       [](const Event& e) { EXPECT_EQ(e.ToolName, "convoq_join"); }},
      {"another server's prefix stays",
       {.tool_name = "mcp__other__convoq_join"},
       pre,
       "",
       [](const Event& e) { EXPECT_EQ(e.ToolName, "mcp__other__convoq_join"); }},
      {"tool input passed raw",
       {.tool_input = "null"},
       pre,
       "",
       [](const Event& e) { EXPECT_EQ(e.ToolInput, "null"); }},
      {"a typed prompt",
       {.prompt = "fix the build"},
       prompt,
       "",
       [](const Event& e) {
         // What counts is how the prompt starts once leading blanks are skipped: "
         // <task-notification> done" is automatic, while "see <task-notification>" was typed.
         EXPECT_EQ(e.Prompt, "fix the build");
         EXPECT_FALSE(e.Automatic);
       }},
      {"a task notification",
       {.prompt = "  <task-notification> done"},
       prompt,
       "",
       [](const Event& e) { EXPECT_TRUE(e.Automatic); }},
      {"a message from another agent",
       {.prompt = "<agent-message from=x>"},
       prompt,
       "",
       [](const Event& e) { EXPECT_TRUE(e.Automatic); }},
      {"a tag further on is typed",
       {.prompt = "see <task-notification>"},
       prompt,
       "",
       [](const Event& e) { EXPECT_FALSE(e.Automatic); }},
      {"a stop hook that is already active",
       {.stop_hook_active = true},
       stop,
       "",
       [](const Event& e) { EXPECT_EQ(e.TurnStatus, "not-end-turn"); }},
      {"a subagent",
       {.agent_id = " a1 "},
       prompt,
       "",
       [](const Event& e) { EXPECT_TRUE(e.Subagent); }},
      {"a blank agent ID is the main agent",
       {.agent_id = "  "},
       prompt,
       "",
       [](const Event& e) { EXPECT_FALSE(e.Subagent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment's folder is trimmed before it is judged, so "  " counts as none and cwd is
    // used. For the cwd " /a/b/\/ " the outer spaces go first, then the whole trailing run of
    // slashes and backslashes, which leaves "/a/b".
    c.check(MakeEvent(c.in, c.event, c.env_dir));
  }
}

TEST(ClaudeCodecTest, EncodesReplies) {
  // Goes through MakeEvent so that EncodeReply gets kind and name as the codec sets them. The name
  // must be a managed one, as the lookup is not checked.
  auto event = [](const char* name) {
    return MakeEvent({.hook_event_name = name}, *FindManagedEvent(name), "");
  };
  Decision allow;
  allow.UpdatedInput = nlohmann::json{{"z", 1}, {"_convoq_model", "m"}, {"a", "<x>"}};
  // Carries a context and a follow-up at once, so each event shows which one it takes: prompt and
  // tool result take "ctx", Stop takes the follow-up, and the rest answer "{}".
  Decision both;
  both.Context = "ctx";
  both.Followup = "[palvero] go on";
  // Has updated arguments beside the denial, though an empty object, to show that the denial alone
  // reaches the reply.
  Decision deny;
  deny.Deny = "no";
  deny.UpdatedInput = nlohmann::json::object();
  struct Case {
    const char* name;
    Event event;
    Decision decision;
    std::string want;
  } cases[] = {
      {"pre-tool allow with sorted arguments", event("PreToolUse"), allow,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
       R"("updatedInput":{"_convoq_model":"m","a":"\u003cx\u003e","z":1}}})"
       "\n"},
      {"pre-tool denial wins over arguments", event("PreToolUse"), deny,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"no"}})"
       "\n"},
      {"pre-tool without an opinion", event("PreToolUse"), both, "{}\n"},
      {"prompt context", event("UserPromptSubmit"), both,
       R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"ctx"}})"
       "\n"},
      {"post-tool context", event("PostToolUse"), both,
       R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"ctx"}})"
       "\n"},
      {"turn end gives the follow-up", event("Stop"), both,
       R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"[palvero] go on"}})"
       "\n"},
      {"session start says nothing", event("SessionStart"), both, "{}\n"},
      {"compact says nothing", event("PreCompact"), both, "{}\n"},
      {"empty context", event("UserPromptSubmit"), Decision{}, "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact text is compared, so key order, escapes and the closing line feed are all part of
    // what is fixed here.
    EXPECT_EQ(EncodeReply(c.event, c.decision), c.want);
  }
}

// The codec around a stand-in engine and watcher files.
class CodecRun : public ::testing::Test {
 protected:
  // The result and the written text are kept apart because a failed run must also be shown to have
  // written nothing.
  struct Outcome {
    base::Result<> result;
    std::string out;
  };
  // Runs one payload through RunCodec. The functions passed in read `decision`, `engine_error` and
  // `due` at the time of the call and append to the recording vectors, so set the former before
  // calling.
  Outcome Run(std::string payload) {
    std::istringstream in(payload);
    std::ostringstream out;
    // Designated initializers must follow the order in which HookSurroundings declares its fields.
    HookSurroundings s{
        .handle = [this](std::stop_token, Event e) -> base::Result<Decision> {
          // Recorded before the error is returned, so `seen` also holds events on which the engine
          // failed.
          seen.push_back(e);
          if (!engine_error.empty()) return base::Error(engine_error);
          return decision;
        },
        .reminder_due =
            [this](std::string_view project, std::string_view conv, base::Duration interval) {
              // Joined into one string for easy comparison; the standard payload gives "/p|s1".
              due_calls.push_back(std::string(project) + "|" + std::string(conv));
              // Ten minutes is written out instead of naming kReminderInterval, so a change of
              // that constant shows up here.
              EXPECT_EQ(interval, std::chrono::minutes(10));
              return due;
            },
        .reset_reminder =
            [this](std::string_view project, std::string_view conv) {
              resets.push_back(std::string(project) + "|" + std::string(conv));
            },
        .getenv = [](const std::string&) { return std::optional<std::string>(); },
        .watcher_instruction = [](std::string_view conv) { return "WATCH " + std::string(conv); },
    };
    auto result = RunCodec({}, in, out, s);
    return {std::move(result), out.str()};
  }
  // Builds a payload for session "s1" in "/p". `extra` goes in just before the closing brace and
  // must therefore begin with a comma, as in `,"prompt":"go"`. Nothing is escaped, so both
  // arguments must already be valid JSON text.
  static std::string Payload(const std::string& event, const std::string& extra = "") {
    return R"({"hook_event_name":")" + event + R"(","session_id":"s1","cwd":"/p")" + extra + "}";
  }

  // The engine's answer, used only while `engine_error` is empty.
  Decision decision;
  std::string engine_error;
  // What reminder_due answers, whatever project and conversation it is asked about.
  bool due = true;
  // This and the two vectors below grow with every Run. GoogleTest makes a new fixture for each
  // test, but a test that loops over cases has to clear what it counts per case.
  std::vector<Event> seen;
  std::vector<std::string> due_calls;
  std::vector<std::string> resets;
};

// Covers three ways to an empty answer: text that cannot be decoded, an event that is not managed,
// and a payload without an event name, such as empty text or a lone byte-order mark. Each time the
// hook succeeds, so Claude Code is not shown a failure.
TEST_F(CodecRun, UnreadableOrUnknownPayloadsAreAnsweredEmpty) {
  for (std::string payload : {"{not json", "[]", R"({"session_id":7})",
                              R"({"hook_event_name":"Notification"})", "", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(payload);
    Outcome o = Run(payload);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.out, "{}\n");
  }
  // One check after the loop is enough because `seen` gathers the events of all the runs.
  EXPECT_TRUE(seen.empty());
}

// For a tool call the error becomes the reason of a denial, behind kAttributionFailed, and the
// hook itself succeeds. For the prompt the error is returned unchanged and no reply is written.
TEST_F(CodecRun, AnEngineFailureDeniesAToolCallAndFailsEveryOtherHook) {
  engine_error = "unknown hook event \"x\"";
  Outcome pre = Run(Payload("PreToolUse", R"(,"tool_name":"mcp__palvero__convoq_status")"));
  ASSERT_TRUE(pre.result);
  // The quotes around x in the engine's message must be escaped inside the reply's JSON string.
  EXPECT_EQ(
      pre.out,
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"palvero attribution hook failed: unknown hook event \"x\""}})"
      "\n");
  Outcome prompt = Run(Payload("UserPromptSubmit"));
  ASSERT_FALSE(prompt.result);
  EXPECT_EQ(prompt.result.error().message(), engine_error);
  EXPECT_EQ(prompt.out, "");
}

// Shows when the codec asks whether a reminder is due and what it adds to the engine's decision.
// Join and status ask once and still add nothing, even though one is due, whereas subagents,
// automatic prompts and follow-up prompts do not lead to the question at all.
TEST_F(CodecRun, RemindersOfTheWatcher) {
  // "WATCH s1" is what the fixture's watcher_instruction gives for the session. The reminder ends
  // in a line feed and is appended to the context, so "ctx\n" becomes two lines; the follow-up
  // stands alone and has none.
  const std::string reminder = "[palvero action: your inbox watcher is not running. WATCH s1]\n";
  const std::string followup = "[palvero] Your inbox watcher is not running. WATCH s1";
  struct Case {
    const char* name;
    std::string payload;
    std::string engine_context;
    std::string engine_followup;
    bool due;
    std::string want_additional;  // the reply's additionalContext; empty for "{}"
    // Zero means that reminder_due must not be asked, which is stricter than no reminder appearing
    // in the reply.
    int want_due_calls;
    int want_resets;
  } cases[] = {
      {"session start resets", Payload("SessionStart"), "", "", true, "", 0, 1},
      {"a typed prompt is reminded", Payload("UserPromptSubmit", R"(,"prompt":"go")"), "ctx\n", "",
       true, "ctx\n" + reminder, 1, 0},
      {"nothing due adds nothing", Payload("UserPromptSubmit", R"(,"prompt":"go")"), "ctx\n", "",
       false, "ctx\n", 1, 0},
      {"a follow-up prompt is not reminded",
       Payload("UserPromptSubmit", R"(,"prompt":"[palvero] you have mail")"), "", "", true, "", 0,
       0},
      {"an automatic prompt is not reminded",
       Payload("UserPromptSubmit", R"(,"prompt":"<task-notification>x")"), "", "", true, "", 0, 0},
      {"a tool result is reminded",
       Payload("PostToolUse", R"(,"tool_name":"mcp__palvero__convoq_add_note")"), "", "", true,
       reminder, 1, 0},
      {"join already carries the instruction",
       Payload("PostToolUse", R"(,"tool_name":"mcp__palvero__convoq_join")"), "", "", true, "", 1,
       0},
      {"so does status", Payload("PostToolUse", R"(,"tool_name":"mcp__palvero__convoq_status")"),
       "", "", true, "", 1, 0},
      {"a finished turn gets the follow-up", Payload("Stop"), "", "", true, followup, 1, 0},
      {"the engine's follow-up is kept", Payload("Stop"), "", "[palvero] urgent", true,
       "[palvero] urgent", 0, 0},
      {"an active stop hook gets none", Payload("Stop", R"(,"stop_hook_active":true)"), "", "",
       true, "", 0, 0},
      {"a subagent gets none",
       Payload("PostToolUse", R"(,"tool_name":"mcp__palvero__convoq_add_note","agent_id":"a1")"),
       "", "", true, "", 0, 0},
      {"a subagent's session start resets nothing", Payload("SessionStart", R"(,"agent_id":"a")"),
       "", "", true, "", 0, 0},
      {"compact is left alone", Payload("PreCompact"), "", "", true, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced as a whole, so no context or follow-up of the case before is carried over.
    decision = Decision{.Context = c.engine_context, .Followup = c.engine_followup};
    due = c.due;
    due_calls.clear();
    resets.clear();
    Outcome o = Run(c.payload);
    // A failed run may leave no output, and parsing empty text below would throw.
    ASSERT_TRUE(o.result);
    auto reply = nlohmann::json::parse(o.out);
    if (c.want_additional.empty()) {
      EXPECT_EQ(o.out, "{}\n");
    } else {
      // Indexing a non-const json value with an absent key yields null, so a missing context is
      // reported as a mismatch.
      EXPECT_EQ(reply["hookSpecificOutput"]["additionalContext"], c.want_additional);
    }
    EXPECT_EQ(due_calls.size(), static_cast<size_t>(c.want_due_calls));
    EXPECT_EQ(resets.size(), static_cast<size_t>(c.want_resets));
    // The counts are checked above; these loops check whom the calls were for and pass when there
    // were none.
    for (const std::string& call : due_calls) EXPECT_EQ(call, "/p|s1");
    for (const std::string& call : resets) EXPECT_EQ(call, "/p|s1");
  }
}

// Long texts are checked by their beginning, their end and the tool names they must mention; the
// short wrappers are compared whole.
TEST(ClaudeTextsTest, WatcherTexts) {
  // The command is passed without "--once"; WatcherInstructionFor must add it inside the
  // backquotes.
  const std::string instruction = WatcherInstructionFor("'/opt/p/palvero-shim' watch --session c1");
  EXPECT_TRUE(instruction.starts_with(
      "Start the palvero inbox watcher so messages from other agents reach you even when you are "
      "idle: run `'/opt/p/palvero-shim' watch --session c1 --once` with your shell tool (Bash or "
      "PowerShell) with run_in_background set to true, and do not wait for it."))
      << instruction;
  EXPECT_TRUE(instruction.ends_with(
      "If it reports that a watcher is already running, leave that one running."));
  for (const char* needed : {"`convoq_sync`", "`convoq_acknowledge_message`"}) {
    EXPECT_NE(instruction.find(needed), std::string::npos) << needed;
  }
  EXPECT_EQ(WatcherReminder("I."), "[palvero action: your inbox watcher is not running. I.]\n");
  EXPECT_EQ(WatcherFollowup("I."), "[palvero] Your inbox watcher is not running. I.");
  // The codec's own follow-up must be recognised as one, since a prompt that is a follow-up gets
  // no reminder.
  EXPECT_TRUE(hookengine::IsFollowup(WatcherFollowup("I.")));
  EXPECT_EQ(JoinAddendumFor("c1", "I."), "\n[palvero action: I.]\n");
  // Without a conversation there is nothing to watch, so not even the line feed remains.
  EXPECT_EQ(JoinAddendumFor("", "I."), "");
}

}  // namespace
}  // namespace palvero::drivers::claude
