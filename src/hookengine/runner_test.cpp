/*
 * Drives Handle against a temporary workspace with its own server, mirror and state files, and
 * compares whole decisions. Run also cuts the path word out of the captured log, so a test can
 * check both what was delivered and how the snapshot was reached. Full builds the expected text
 * from what the server holds at that moment, using the same loading and formatting functions as
 * the engine. Many tests are sequences in which one event's state file and mirror decide the next
 * outcome, so their calls cannot be reordered freely.
 */
#include "hookengine/runner.h"

#include "gtest/gtest.h"
#include "hookengine/context/context.h"
#include "hookengine/context/load.h"
#include "hookengine/steps.h"
#include "hookengine/test_workspace.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"

namespace palvero::hookengine {
namespace {

using nlohmann::json;

constexpr char kConv[] = "conv-alice";
// Spelled out here because the engine's own constant is private to its source file; a change of
// wording there has to be repeated here.
constexpr char kNotJoined[] =
    "This chat has not joined an palvero workspace. Join one only when the user asks you to.";

class HookTest : public ::testing::Test {
 protected:
  // Debug level is required: the summary line is logged at that level, and without it Run would
  // find no path word.
  void SetUp() override {
    logging::LogConfig config;
    config.Level = logging::LevelDebug;
    config.FileEnabled = false;
    ASSERT_TRUE(logging::Init(&config));
  }

  // The spaces around the version are deliberate: the tests expect "1.2.3", which shows that
  // preTool trims it. No project root is set, so the target falls back on the surroundings.
  Event Make(std::string_view kind, std::string conversation = kConv) {
    Event e;
    e.Kind = std::string(kind);
    e.Name = std::string(kind);
    e.Client = "Test App";
    e.ConversationID = std::move(conversation);
    e.ClientVersion = " 1.2.3 ";
    e.Model = "model-x";
    e.CanInject = true;
    e.Prompt = "please fix the build";
    return e;
  }

  // The decision and the context path word of the event's summary line.
  struct Outcome {
    Decision decision;
    std::string path;
    std::string error;
  };
  Outcome Run(const Event& event) { return Run(event, ws_.surroundings()); }
  Outcome Run(const Event& event, const Surroundings& surroundings) {
    // Remembers how much was logged before the call, so that the path of an earlier event is not
    // taken for this one's.
    const size_t seen = logs_.Text().size();
    auto handled = Handle({}, event, surroundings);
    const std::string text = logs_.Text().substr(seen);
    Outcome out;
    if (handled) {
      out.decision = std::move(*handled);
    } else {
      out.error = handled.error().message();
    }
    // " path=" is six characters long, and the word ends at the next space: " path=early
    // duration=" gives "early". This relies on another field following path in the summary line.
    const size_t at = text.rfind(" path=");
    if (at != std::string::npos) {
      out.path = text.substr(at + 6, text.find(' ', at + 6) - at - 6);
    }
    return out;
  }

  // The full context the agent should see in the snapshot the stand-in serves now.
  std::string Full(const std::string& agent = "alice", bool stale = false) {
    // Reads the server's package at the time of the call, so it has to be called after the Put or
    // Message whose effect is expected and before the next one.
    snapshot::Package p = ws_.Package();
    testing::TempDir dir;
    // The package is written to disk because LoadContext reads a snapshot from a directory, just
    // as it does with the mirror.
    for (const snapshot::File& f : p.Files) dir.Write(f.Path, f.Content);
    auto context =
        LoadContext(mirror::State{.Path = dir.path(), .ID = p.SnapshotID}, kWorkspace, agent);
    EXPECT_TRUE(context);
    context->Stale = stale;
    // An empty name stands for a subagent, matching the empty agent that contextHook passes for
    // one.
    context->Subagent = agent.empty();
    return FormatFull(*context);
  }

  // Declared before the workspace, so it is constructed first and destroyed last.
  testing::LogCapture logs_;
  TestWorkspace ws_;
};

// Each case edits a fresh event from a joined conversation and names either the refusal or the
// exact arguments expected. Comparing the whole object also catches a hidden argument that should
// have been removed.
TEST_F(HookTest, PreToolWritesTheHiddenArgumentsOrRefuses) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  const json hidden = {{"_convoq_conversation_id", kConv},
                       {"_convoq_client_version", "1.2.3"},
                       {"_convoq_model", "model-x"}};
  // The hidden values are written over the given arguments, as the engine does.
  auto with = [&](json args, json more = json::object()) {
    for (auto& [k, v] : hidden.items()) args[k] = v;
    for (auto& [k, v] : more.items()) args[k] = v;
    return args;
  };
  struct Case {
    const char* name;
    std::function<void(Event&)> edit;
    std::string deny;        // empty: allowed
    json updated = nullptr;  // when allowed
  } cases[] = {
      {"null input", [](Event& e) { e.ToolInput = "null"; }, "", with(json::object())},
      {"no input", [](Event& e) { e.ToolInput = ""; }, "", with(json::object())},
      {"plain arguments", [](Event& e) { e.ToolInput = R"({"a":1,"b":{"c":[true]}})"; }, "",
       with(json::parse(R"({"a":1,"b":{"c":[true]}})"))},
      {"arguments encoded twice", [](Event& e) { e.ToolInput = R"("{\"a\":1}")"; }, "",
       with(json::parse(R"({"a":1})"))},
      {"the model's own hidden arguments",
       [](Event& e) {
         // All four underscore names must go, including _convoq_agent, which the hook does not set
         // itself. Two come back with the hook's own values, and convoq_x stays because it lacks
         // the prefix's leading underscore.
         e.ToolInput = R"({"a":1,"_convoq_conversation_id":"conv-bob","_convoq_model":"m",)"
                       R"("_convoq_project_root":"/elsewhere","_convoq_agent":"bob","convoq_x":2})";
       },
       "", with(json::parse(R"({"a":1,"convoq_x":2})"))},
      {"the project root the application reported",
       [](Event& e) {
         // The reported root moves the event out of the joined project, so a conversation that is
         // joined elsewhere is refused here.
         e.ProjectRoot = "/unjoined/root";
         e.ToolInput = R"({"_convoq_project_root":"/elsewhere"})";
       },
       kNotJoined},
      {"no model",
       [](Event& e) {
         // A blank model and an empty version are still sent, as empty strings; the keys do not
         // disappear.
         e.Model = "  ";
         e.ClientVersion = "";
       },
       "",
       json{{"_convoq_conversation_id", kConv},
            {"_convoq_client_version", ""},
            {"_convoq_model", ""}}},
      {"an array", [](Event& e) { e.ToolInput = "[1]"; },
       "palvero could not parse the MCP tool arguments."},
      {"a string holding an array", [](Event& e) { e.ToolInput = R"("[1]")"; },
       "palvero could not parse the MCP tool arguments."},
      {"broken JSON", [](Event& e) { e.ToolInput = R"({"a":)"; },
       "palvero could not parse the MCP tool arguments."},
      {"a subagent", [](Event& e) { e.Subagent = true; },
       "Subagents do not use palvero tools. Report what matters to the agent that started you; it "
       "keeps the convoq up to date."},
      {"maybe a subagent of an assigned conversation", [](Event& e) { e.MaybeSubagent = true; }, "",
       with(json::object())},
      {"maybe a subagent of an unassigned one",
       [](Event& e) {
         // With no assignment the doubt is settled towards a subagent, so the refusal is the
         // subagent's and not the one for an unjoined chat.
         e.MaybeSubagent = true;
         e.ConversationID = "conv-other";
       },
       "Subagents do not use palvero tools. Report what matters to the agent that started you; it "
       "keeps the convoq up to date."},
      {"no conversation", [](Event& e) { e.ConversationID = ""; },
       "Test App supplied no conversation ID."},
      {"an unjoined conversation", [](Event& e) { e.ConversationID = "conv-other"; }, kNotJoined},
      {"an unjoined conversation's join",
       [](Event& e) {
         // The same unjoined conversation as in the case above, but the join tool skips the
         // workspace checks.
         e.ConversationID = "conv-other";
         e.ToolName = "convoq_join";
       },
       "",
       json{{"_convoq_conversation_id", "conv-other"},
            {"_convoq_client_version", "1.2.3"},
            {"_convoq_model", "model-x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = Make(kPreTool);
    // A tool other than the join, so the workspace checks apply unless a case changes the name.
    e.ToolName = "convoq_read_overview";
    c.edit(e);
    Outcome out = Run(e);
    EXPECT_EQ(out.error, "");
    // A pre-tool event looks at no snapshot, whether it is allowed or refused.
    EXPECT_EQ(out.path, "none");
    EXPECT_EQ(out.decision.Deny, c.deny);
    if (c.deny.empty()) {
      ASSERT_TRUE(out.decision.UpdatedInput);
      EXPECT_EQ(*out.decision.UpdatedInput, c.updated);
      EXPECT_EQ(out.decision.Permission(), "allow");
    } else {
      EXPECT_FALSE(out.decision.UpdatedInput);
      EXPECT_EQ(out.decision.Permission(), "deny");
    }
    EXPECT_EQ(out.decision.Context, "");
  }
  EXPECT_EQ(ws_.server().Count("/snapshot-id"), 0);  // the pre-tool path stays off the network
}

TEST_F(HookTest, PreToolInAFolderWithoutBindingOrHome) {
  // Unbound: only a join goes through.
  Event join = Make(kPreTool);
  join.ToolName = "convoq_join";
  EXPECT_TRUE(Run(join).decision.UpdatedInput);
  Event status = Make(kPreTool);
  status.ToolName = "convoq_status";
  EXPECT_EQ(Run(status).decision.Deny, kNotJoined);

  Surroundings no_home = ws_.surroundings();
  no_home.target.client_home = [] { return base::Result<std::string>(base::Error("no home")); };
  // The conversation is unjoined as well, but the home is checked before the assignment, so its
  // message wins.
  EXPECT_EQ(Run(status, no_home).decision.Deny,
            "palvero could not resolve its client state directory.");
  // The join is let through although the client home cannot be resolved.
  EXPECT_TRUE(Run(join, no_home).decision.UpdatedInput);

  Surroundings no_folder = ws_.surroundings();
  // With no project root in the event and no working directory, there is nothing to resolve the
  // root from.
  no_folder.target.working_dir = [] {
    return base::Result<std::string>(base::Error("getwd: no such file or directory"));
  };
  // The root error is the one refusal that passes on the underlying message unchanged.
  EXPECT_EQ(Run(status, no_folder).decision.Deny, "getwd: no such file or directory");
  // A root named by the application is handed on as a hidden argument, even while the working
  // directory is unavailable.
  join.ProjectRoot = ws_.project();
  EXPECT_EQ(Run(join, no_folder).decision.UpdatedInput->at("_convoq_project_root"), ws_.project());
}

TEST_F(HookTest, AnUnknownKindIsAnErrorWithItsSummaryLine) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // "stop" is the activity word sent for a turn's end, not an event kind, so it reaches the error
  // branch.
  Event e = Make("stop");
  Outcome out = Run(e);
  EXPECT_EQ(out.error, "unknown hook event \"stop\"");
  EXPECT_EQ(out.path, "none");
  // The target is resolved before the kind is judged, which is why the line already names the
  // agent and the root. Generation and tool are empty because Make sets neither.
  EXPECT_EQ(logs_.Count("hook event=stop conv=" + logging::ShortConversationID(kConv) +
                        " agent=alice generation= tool= root=" + ws_.project()),
            1u);
  EXPECT_EQ(logs_.Count("error=unknown hook event \"stop\""), 1u);
}

TEST_F(HookTest, SummaryNamesTheSectionsInTheirOrder) {
  // The second case holds its markers in reverse order and still expects "warning,inbox": the
  // table in the engine sets the order, not the text.
  struct Case {
    std::string context;
    std::string sections;
  } cases[] = {
      {"[palvero warning: x]\n[palvero workspace rules begin]\n[palvero overview begin]\n"
       "[palvero inbox begin]\n",
       "warning,rules,overview,inbox"},
      {"[palvero inbox begin]\n[palvero warning: x]\n", "warning,inbox"},
      {"[palvero: 2 new convoq messages from bob; read when convenient]\n", "notice"},
      {"[palvero subagent: x]\n[palvero roster begin]\n[palvero tasks begin]\n"
       "[palvero memories begin]\n[palvero notes: 1 new note]\n",
       "subagent,roster,tasks,memories,notes"},
      {"", "none"},
      {"nothing marked", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(contextSections(c.context), c.sections) << c.context;

  ws_.Bind();
  ws_.Join(kConv, "alice");
  // The first event finds an empty mirror, so the path is "refresh", and the byte count must equal
  // the length of the full text.
  Run(Make(kPromptSubmit));
  EXPECT_EQ(logs_.Count("sections=rules,overview,inbox injected_bytes=" +
                        std::to_string(Full().size()) + " followup=false path=refresh"),
            1u);
  Event e = Make(kPreTool);
  Run(e);
  // A rewritten call counts as annotated although nothing is injected.
  EXPECT_EQ(logs_.Count("permission=allow annotated=true sections=none injected_bytes=0 "
                        "followup=false path=none"),
            1u);
}

TEST_F(HookTest, NoContextOutsideAJoinedConversation) {
  // Unbound project, then a binding that does not read, then an unassigned conversation.
  for (std::string_view kind : {kSessionStart, kPromptSubmit, kPostTool, kTurnEnd, kRequest}) {
    // No binding has been written yet, so each kind is passed over without a warning.
    Outcome out = Run(Make(kind));
    EXPECT_EQ(out.decision.Context, "");
    EXPECT_EQ(out.path, "none");
  }
  // The open bracket is never closed, so the file exists but cannot be read as a binding. That
  // earns a warning where a missing binding stays silent.
  testing::TempDir::WritePath(workspace::BindingPath(ws_.project()), "server: [\n");
  EXPECT_EQ(Run(Make(kPromptSubmit)).decision.Context,
            "[palvero warning: invalid workspace binding]\n");
  // An application that cannot take injected text does not get the warning either.
  Event silent = Make(kPromptSubmit);
  silent.CanInject = false;
  EXPECT_EQ(Run(silent).decision.Context, "");

  // The binding reads now, but the conversation has not joined, so nothing is injected.
  ws_.Bind();
  EXPECT_EQ(Run(Make(kPromptSubmit)).decision.Context, "");
  EXPECT_EQ(Run(Make(kPromptSubmit, "")).decision.Context, "");
  // None of the events so far got as far as asking the server.
  EXPECT_EQ(ws_.server().Count("/snapshot-id"), 0);

  ws_.Join(kConv, "alice");
  // The conversation has joined by now, so the missing home is the one thing left to report.
  Surroundings no_home = ws_.surroundings();
  no_home.target.client_home = [] { return base::Result<std::string>(base::Error("no home")); };
  EXPECT_EQ(Run(Make(kPromptSubmit), no_home).decision.Context,
            "[palvero warning: client state directory unavailable]\n");
}

TEST_F(HookTest, PromptsDeliverOnceAndThenAnswerEarly) {
  ws_.Bind();
  ws_.Join(kConv, "alice");

  // Session start shows everything and leaves the state alone.
  Outcome start = Run(Make(kSessionStart));
  EXPECT_EQ(start.decision.Context, Full());
  EXPECT_EQ(start.path, "refresh");
  EXPECT_EQ(testing::TempDir::Mode(ws_.StatePath(kConv)), -1);

  // The session start filled the mirror but recorded no delivery. The prompt therefore finds the
  // snapshot in place, hence "pointer", and still delivers all of it.
  Outcome first = Run(Make(kPromptSubmit));
  EXPECT_EQ(first.decision.Context, Full());
  EXPECT_EQ(first.path, "pointer");
  // The view is the one just recorded, so the state answers and nothing is loaded.
  Outcome second = Run(Make(kPromptSubmit));
  EXPECT_EQ(second.decision.Context, "");
  EXPECT_EQ(second.path, "early");

  // A note by another agent changes what everyone sees: the next prompt delivers it all.
  ws_.Put("notes/01JN0000000000000000000001.md", "---\nauthor: bob\ntype: note\n---\nDone.\n");
  // The note gave the snapshot a new ID, so the mirror's pointer no longer matches and a refresh
  // is needed.
  Outcome note = Run(Make(kPromptSubmit));
  EXPECT_EQ(note.decision.Context, Full());
  EXPECT_NE(note.decision.Context.find("[palvero notes:"), std::string::npos);
  EXPECT_EQ(note.path, "refresh");
  EXPECT_EQ(Run(Make(kPromptSubmit)).path, "early");

  // Each hook asked once for the agent's identifiers, with its model and what it does; the
  // mirror asked for its own only when it refreshed.
  int hooks = 0, prompts = 0, refreshes = 0;
  for (const auto& r : ws_.server().requests()) {
    if (!r.target.ends_with("/snapshot-id")) continue;
    // A request without an agent name is the mirror's own, made during a refresh; here the hooks'
    // requests carry "alice".
    if (r.header.Get("X-Palvero-Agent").empty()) {
      ++refreshes;
      continue;
    }
    ++hooks;
    EXPECT_EQ(r.header.Get("X-Palvero-Agent"), "alice");
    EXPECT_EQ(r.header.Get("X-Palvero-Model"), "model-x");
    // The comparison adds 1 for a prompt and 0 for the session start, whose activity is empty.
    prompts += r.header.Get("X-Palvero-Activity") == "prompt";
  }
  // Five events ran: one session start and four prompts. Two of them refreshed the mirror, the
  // session start and the prompt after the note.
  EXPECT_EQ(hooks, 5);
  EXPECT_EQ(prompts, 4);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(HookTest, InboxNewsReachesTheAgentAtItsToolCalls) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // Delivers the workspace first, so that what the tool calls bring later is news and not the
  // first full text.
  ASSERT_EQ(Run(Make(kPromptSubmit)).decision.Context, Full());
  Event tool = Make(kPostTool);
  tool.ToolName = "Bash";
  EXPECT_EQ(Run(tool).decision.Context, "");  // first look at this view

  ws_.Message("alice", "01JP0000000000000000000001", "bob", "normal", "Take a look.");
  Outcome news = Run(tool);
  // A normal message is announced without its body, so the expected entry leaves the body empty.
  EXPECT_EQ(
      news.decision.Context,
      FormatNotice(std::vector<Message>{{"01JP0000000000000000000001", "bob", "normal", ""}}));
  EXPECT_EQ(news.path, "refresh");
  // The same message is not announced again: the view has not moved since.
  EXPECT_EQ(Run(tool).path, "early");

  ws_.Message("alice", "01JP0000000000000000000002", "carol", "urgent", "Stop the deploy.");
  Outcome urgent = Run(tool);
  // The urgent message arrives with its body. Bob's earlier message is not repeated, because it
  // has already been announced.
  const std::vector<Message> carol = {
      {"01JP0000000000000000000002", "carol", "urgent", "Stop the deploy.\n"}};
  EXPECT_EQ(urgent.decision.Context, FormatUrgent(carol));

  // The turn's end names the urgent message once.
  Event end = Make(kTurnEnd);
  // A follow-up does not depend on CanInject, so it is still given to an application that takes no
  // text.
  end.CanInject = false;
  EXPECT_EQ(Run(end).decision.Followup, urgentFollowup(carol));
  // The message has been named, so a second end of turn has nothing to follow up.
  EXPECT_EQ(Run(end).decision.Followup, "");

  // The next full delivery shows both in the inbox block.
  ws_.Put("overview.md", "The project, changed.\n");
  EXPECT_EQ(Run(tool).decision.Context, Full());

  // A compaction makes the next tool call deliver everything although nothing changed.
  Event compact = Make(kCompact);
  EXPECT_EQ(Run(compact).decision.Context, "");
  // Counted after the compaction. The two tool calls below add one request each; a refresh would
  // add another, so the sum also shows that the full delivery came from the mirror as it stood.
  const int asked = ws_.server().Count("/snapshot-id");
  EXPECT_EQ(Run(tool).decision.Context, Full());
  EXPECT_EQ(Run(tool).decision.Context, "");
  EXPECT_EQ(ws_.server().Count("/snapshot-id"), asked + 2);
}

TEST_F(HookTest, AStoppedServerLeavesTheCachedContextMarkedStale) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // Down before the mirror was ever filled, so there is no cached snapshot to fall back on.
  ws_.SetDown(true);
  Outcome none = Run(Make(kPromptSubmit));
  EXPECT_EQ(none.decision.Context,
            "[palvero warning: server unavailable; no cached workspace content]\n");
  EXPECT_EQ(none.path, "nocache");

  ws_.SetDown(false);
  // A session start fills the mirror without recording a delivery, so the prompt below still has
  // the whole content to deliver.
  ASSERT_EQ(Run(Make(kSessionStart)).path, "refresh");
  ws_.SetDown(true);
  Outcome stale = Run(Make(kPromptSubmit));
  EXPECT_EQ(stale.decision.Context, Full("alice", /*stale=*/true));
  EXPECT_EQ(stale.path, "stale");
  // Two prompts ran while the server was down. The session start between them got its answer and
  // logged no failure.
  EXPECT_EQ(logs_.Count("hook snapshot id unavailable workspace=main"), 2u);

  // A server that does not answer within the hook's deadline counts as stopped.
  testing::Listener silent(/*listen=*/true);
  // The new address accepts connections but never answers, so the request has to end by its
  // deadline.
  ws_.Bind("http://127.0.0.1:" + std::to_string(silent.port()));
  Surroundings quick = ws_.surroundings();
  // Shorter than the default of 1500 ms, to keep the test quick.
  quick.http_timeout = std::chrono::milliseconds(300);
  Event start = Make(kSessionStart);
  // The mirror of the other URL is empty.
  EXPECT_EQ(Run(start, quick).path, "nocache");
}

TEST_F(HookTest, ContentThatDoesNotLoadIsRefreshedOnceThenReported) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // A rule without a heading makes the load fail, although the snapshot itself arrives intact.
  ws_.Put("rules/broken.md", "no heading\n");
  const int before = ws_.server().Count("/snapshot");
  Outcome first = Run(Make(kPromptSubmit));
  EXPECT_EQ(first.decision.Context, "[palvero warning: cached workspace content is invalid]\n");
  EXPECT_EQ(first.path, "refresh");
  // The mirror was empty, so this event had already refreshed. The failed load must not fetch the
  // snapshot a second time.
  EXPECT_EQ(ws_.server().Count("/snapshot") - before, 1);

  // With the mirror current, a failed read tries one refresh, which finds nothing newer.
  Outcome again = Run(Make(kPromptSubmit));
  EXPECT_EQ(again.decision.Context, "[palvero warning: cached workspace content is invalid]\n");
  // One line for both prompts: the first came by way of a refresh and does not retry, the second
  // started from the mirror's pointer and does.
  EXPECT_EQ(logs_.Count("hook mirror read failed, refreshing workspace=main"), 1u);
  EXPECT_EQ(again.path, "refresh");
}

TEST_F(HookTest, ADamagedStateFileDoesNotStopDeliveries) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // The text breaks off inside a key, as a half-written file would.
  testing::TempDir::WritePath(ws_.StatePath(kConv), "{\"agent\": \"alice\", \"first_pro");
  EXPECT_EQ(Run(Make(kPromptSubmit)).decision.Context, Full());
  EXPECT_EQ(Run(Make(kPromptSubmit)).path, "early");
  // The delivery replaced the damaged file with one that reads and records the first prompt.
  EXPECT_TRUE(readInjectState(ws_.StatePath(kConv), "alice")->first_prompt);
  // Logged once: the second prompt already finds a readable state.
  EXPECT_EQ(logs_.Count("hook inject state unreadable, starting over"), 1u);
}

TEST_F(HookTest, ASubagentSeesTheWorkspaceButNotTheInbox) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  // Sent before the first prompt, so alice's full text contains the message and the subagent's
  // text can be checked for its absence.
  ws_.Message("alice", "01JP0000000000000000000001", "bob", "urgent", "Only for alice.");
  ASSERT_EQ(Run(Make(kPromptSubmit)).decision.Context, Full());

  Event sub = Make(kPostTool);
  sub.Subagent = true;
  Outcome seen = Run(sub);
  // The agent has already had this snapshot, yet the subagent gets it in full, because a state
  // kept under another name does not count for it.
  EXPECT_EQ(seen.decision.Context, Full(""));
  // The file now belongs to the empty name. The agent's own record is gone, and its next prompt
  // below is treated as a first one.
  EXPECT_EQ(readInjectState(ws_.StatePath(kConv), "")->agent, "");
  const auto last = ws_.server().requests().back();
  EXPECT_EQ(last.header.Get("X-Palvero-Agent"), "");

  Event sub_end = Make(kTurnEnd);
  sub_end.Subagent = true;
  // A subagent's end of turn is dropped before the server is asked, so no path is taken.
  EXPECT_EQ(Run(sub_end).path, "none");

  // The agent's next hook starts over and gets everything again.
  EXPECT_EQ(Run(Make(kPromptSubmit)).decision.Context, Full());
}

TEST_F(HookTest, AListeningAgentWithoutWatcherIsToldToListen) {
  ws_.Bind();
  ws_.Join(kConv, "alice");
  Run(Make(kPromptSubmit));
  Event wait = Make(kPostTool);
  // A finished wait call is what marks the agent as listening.
  wait.ToolName = "convoq_wait";
  Run(wait);
  Event end = Make(kTurnEnd);
  end.TurnStatus = "completed";
  EXPECT_EQ(Run(end).decision.Followup, kListeningFollowup);
  // With a watcher running the agent needs no reminder, and this end of turn does not use up one
  // of the allowed follow-ups.
  ws_.SetWatcherRunning(true);
  EXPECT_EQ(Run(end).decision.Followup, "");
  ws_.SetWatcherRunning(false);
  // Starts at 2 because the first follow-up was given above. The loop reaches the fiftieth, the
  // last one allowed, so the next end of turn stays silent.
  for (int i = 2; i <= MaxFollowups; ++i) EXPECT_EQ(Run(end).decision.Followup, kListeningFollowup);
  EXPECT_EQ(Run(end).decision.Followup, "");  // the fuse
  EXPECT_EQ(logs_.Count("hook follow-up fuse reached count=50"), 1u);
  // A person's prompt clears the listening and the count.
  Run(Make(kPromptSubmit));
  EXPECT_EQ(Run(end).decision.Followup, "");
}

}  // namespace
}  // namespace palvero::hookengine
