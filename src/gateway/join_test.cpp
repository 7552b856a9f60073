#include "gateway/join.h"

#include <future>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "gateway/agent_identity.h"
#include "gateway/context_text.h"
#include "gateway/gateway.h"
#include "gateway/testing_remote.h"
#include "gateway/testing_workspace.h"
#include "gtest/gtest.h"
#include "os/process.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "watch/watch.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/names.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using testing::FakeRemote;
using testing::FakeWorkspace;
using testing::ListedTool;
using testing::StdioPeer;
using TempDir = ::palvero::testing::TempDir;
using Route = FakeWorkspace::Route;

constexpr char kConv[] = "conv-one";
constexpr char kOther[] = "conv-two";

// A result of another shape gives a marker text, so a failed comparison shows what happened
// instead of stopping in the JSON access.
std::string Text(const Json& result) {
  if (!result.is_object() || result["content"].empty()) return "<no result>";
  return result["content"][0]["text"];
}
// A result without the member counts as a success.
bool IsError(const Json& result) {
  return result.is_object() && result.value("isError", false);
}

// One project with its client home, a stand-in server (MCP and REST on one address) and a
// gateway served on pipes.
class Rig {
 public:
  // The client variable is cleared so that the environment of the test run cannot name the client;
  // the registration then falls back to the MCP client's name, "tester". Of the two tools, one is
  // in the gateway's baseline and one is not, which brings up the notice about unseen tools.
  Rig() {
    os::Unsetenv(std::string(kEnvClient));
    workspace.Attach(remote);
    remote.SetTools({ListedTool("convoq_read_note", "reads a note"),
                     ListedTool("convoq_new_tool", "not in the baseline")});
  }
  // Ends the serving thread while the members it uses still exist. Without it, the future's own
  // destructor would wait for a gateway whose input is still open.
  ~Rig() { Stop(); }

  // Project and home always come from the rig, whatever the options say. Files, bindings and
  // assignments that the gateway should find at startup have to be written before this call.
  void Start(Options options = {}) {
    options.ProjectRoot = project.path();
    options.ClientHome = home.path();
    auto gw = NewGatewayWithOptions(stop.get_token(), std::move(options));
    ASSERT_TRUE(gw) << gw.error().message();
    gateway = std::move(*gw);
    // Serving blocks until the input closes, so it runs on its own thread while the test talks
    // through the other end of the pipes.
    serving = std::async(std::launch::async, [this] {
      return gateway->RunOn(stop.get_token(), peer.gateway_in(), peer.gateway_out());
    });
    ASSERT_TRUE(peer.Initialize().is_object());
  }
  // Does nothing if the gateway was never started or has been stopped already, since get() leaves
  // the future invalid. Closing the input ends the serving loop; the bounded wait turns a gateway
  // that hangs into a test failure.
  void Stop() {
    if (!serving.valid()) return;
    peer.CloseInput();
    ASSERT_EQ(serving.wait_for(testing::kBound), std::future_status::ready);
    EXPECT_TRUE(serving.get());
  }

  // A call of the conversation as its hooks send it.
  Json Call(const std::string& tool, Json args = Json::object(), const std::string& conv = kConv) {
    // Adds the hidden members to the test's own arguments. The version carries blanks on purpose:
    // the registration is expected to hold "2.1".
    args["_convoq_conversation_id"] = conv;
    args["_convoq_client_version"] = " 2.1 ";
    args["_convoq_model"] = "model-x";
    return peer.Call(tool, args);
  }
  Json Join(Json args, const std::string& conv = kConv) {
    return Call("convoq_join", std::move(args), conv);
  }
  // A takeover of false is left out instead of sent, so the plain case also covers the default.
  Json JoinHere(const std::string& agent, const std::string& conv = kConv, bool takeover = false) {
    Json args = {{"server_url", remote.url()}, {"workspace", "main"}, {"agent_name", agent}};
    if (takeover) args["takeover"] = true;
    return Join(std::move(args), conv);
  }

  // A fresh store on the gateway's own state file, made at each call, so tests see and change what
  // is on disk and not what the gateway has in memory.
  workspace::ConversationStore Store() {
    auto path = workspace::ConversationStatePath(home.path(), project.path());
    EXPECT_TRUE(path);
    return workspace::ConversationStore(path ? *path : "");
  }
  // Plants a name without any join, so the server's roster knows nothing of it.
  void Assign(const std::string& conv, const std::string& agent) {
    ASSERT_TRUE(Store().Assign(conv, agent, false));
  }
  // A file that cannot be read gives an empty map, the same as a file without assignments.
  std::map<std::string, std::string> Assignments() {
    auto a = Store().Assignments();
    return a ? *a : std::map<std::string, std::string>{};
  }
  void Bind(const std::string& url, const std::string& ws = "main") {
    ASSERT_TRUE(workspace::WriteBinding(project.path(), {url, ws}));
  }
  // Comes back empty for an unbound project, which the tests use to show that a refused join wrote
  // nothing.
  std::string BindingFile() { return project.Read(".palvero/workspace.yaml"); }
  // The owner under which the server should list this project's agents: the client ID from the
  // home folder together with the project's key. Two conversations of one project are the same
  // owner.
  FakeWorkspace::Owner Us() {
    auto key = workspace::ProjectKey(project.path());
    return {std::string(base::TrimSpace(home.Read("client-id"))), key ? *key : ""};
  }
  // The registrations of joins (refreshes left out).
  std::vector<Json> Joins() {
    std::vector<Json> out;
    for (const Json& r : workspace.registrations()) {
      if (!r.value("refresh", false)) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed from the last to the first, so the future and the gateway go before the
  // pipes, the servers and the folders they work with.
  TempDir home, project;
  FakeRemote remote;
  FakeWorkspace workspace;
  StdioPeer peer;
  std::stop_source stop;
  std::shared_ptr<Gateway> gateway;
  std::future<base::Result<>> serving;
};

class JoinTest : public ::testing::Test {
 protected:
  ::palvero::testing::LogCapture logs_;
  // Declared after the log capture, so the capture is in place before a gateway starts and is
  // still there when the rig stops it.
  Rig rig_;
};

// Several cases hold two faults to fix which one wins: "server first" and "workspace before name"
// both lack agent_name, yet the type of the earlier member is what gets reported.
TEST(JoinArgumentsTest, ParsedInTheOrderOfTheMembers) {
  struct Case {
    const char* name;
    Json args;
    std::string want;  // the error; empty: parses
  } cases[] = {
      {"nothing", Json::object(), "agent_name is required"},
      {"not an object", nullptr, "agent_name is required"},
      {"blank name", {{"agent_name", "  "}}, "agent_name must be a non-empty string"},
      {"null name", {{"agent_name", nullptr}}, "agent_name must be a non-empty string"},
      {"number name", {{"agent_name", 7}}, "agent_name must be a non-empty string"},
      {"server first", {{"server_url", 1}}, "server_url must be a string"},
      {"null server",
       {{"server_url", nullptr}, {"agent_name", "a"}},
       "server_url must be a string"},
      {"workspace before name", {{"workspace", true}}, "workspace must be a string"},
      {"role", {{"agent_name", "a"}, {"role", 3}}, "role must be a string"},
      {"takeover text", {{"agent_name", "a"}, {"takeover", "yes"}}, "takeover must be a boolean"},
      {"takeover null", {{"agent_name", "a"}, {"takeover", nullptr}}, "takeover must be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseJoinArguments(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Each text has blanks around it to show the trimming, and the unknown member shows that extra
  // arguments do not make the parse fail.
  auto got = parseJoinArguments({{"server_url", " http://h "},
                                 {"workspace", " main\t"},
                                 {"agent_name", " alice "},
                                 {"role", " reviews "},
                                 {"takeover", true},
                                 {"extra", 1}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ServerURL, "http://h");
  EXPECT_EQ(got->Workspace, "main");
  EXPECT_EQ(got->AgentName, "alice");
  EXPECT_EQ(got->Role, "reviews");
  EXPECT_TRUE(got->Takeover);
}

TEST_F(JoinTest, OwnToolsAreListedWithTheirTexts) {
  rig_.Start();
  std::map<std::string, Json> tools;
  const Json listed = rig_.peer.Result("tools/list");
  // Keyed by name, so the checks below do not depend on the order or the number of the listed
  // tools.
  for (const Json& t : listed["tools"]) tools[t["name"]] = t;
  ASSERT_EQ(tools.count("convoq_join"), 1u);
  EXPECT_EQ(tools["convoq_join"]["description"], std::string(kJoinDescription));
  // The listed text is compared with the same constant, which would still pass if the constant
  // changed; the length pins the constant itself.
  EXPECT_EQ(std::string(kJoinDescription).size(), 172u);
  // Compared as written text, so the order of the properties counts as well. The required list
  // holds agent_name alone, and additional properties stay allowed for the hidden arguments.
  EXPECT_EQ(
      base::json::Write(tools["convoq_join"]["inputSchema"]),
      R"({"type":"object","properties":{"server_url":{"type":"string"},)"
      R"("workspace":{"type":"string"},"agent_name":{"type":"string"},)"
      R"("role":{"type":"string","description":"optional one-line description of this agent's )"
      R"(role, shown to other agents in the roster"},"takeover":{"type":"boolean",)"
      R"("description":"take over an agent name held by another conversation, client, or )"
      R"(project. The previous holder is not disconnected and can still act under the name )"
      R"(until it leaves."}},"required":["agent_name"],"additionalProperties":true})");
  EXPECT_EQ(tools["convoq_leave"]["description"],
            "Release this conversation's palvero agent identity.");
  EXPECT_EQ(std::string(kStatusDescription).size(), 249u);
  EXPECT_EQ(tools["convoq_status"]["description"], std::string(kStatusDescription));
  EXPECT_EQ(tools["convoq_sync"]["description"],
            "Refresh the workspace mirror and return canonical full context.");
  // Tools without arguments must still show an object schema with empty properties that accepts
  // the hidden members.
  for (const char* name : {"convoq_leave", "convoq_status", "convoq_sync"}) {
    EXPECT_EQ(base::json::Write(tools[name]["inputSchema"]),
              R"({"type":"object","properties":{},"additionalProperties":true})")
        << name;
  }
}

TEST_F(JoinTest, JoinBindsRegistersConnectsAndAnswersWithTheContext) {
  // The folder exists so that the join can add the binding's folder to the repository's exclude
  // file, which is checked below.
  rig_.project.MakeDirs(".git/info");
  rig_.Start(
      {.JoinAddendum = [](const std::string& conv) { return "\n[addendum " + conv + "]\n"; }});
  // Another spelling of the same server: the binding and the mirror keep the canonical one.
  const std::string spelled = "HTTP://127.0.0.1:" + std::to_string(rig_.remote.port()) + "/";
  Json r = rig_.Join(
      {{"server_url", spelled}, {"workspace", "main"}, {"agent_name", "alice"}, {"role", "tests"}});
  ASSERT_FALSE(IsError(r)) << Text(r);
  // The expected context is computed from the mirror state the join left, with stale false, so the
  // test does not depend on the snapshot's own text.
  auto context = canonicalContext(rig_.gateway->remoteState().mirror, "main", "alice", false);
  ASSERT_TRUE(context) << context.error().message();
  // Fixes the order of the reply: context, then the notice about unseen tools, then the addendum.
  // Only convoq_new_tool is named, as the other tool is in the baseline.
  EXPECT_EQ(Text(r), *context +
                         "\n[palvero notice: the server offers 1 tool(s) this session was not "
                         "given (convoq_new_tool); restart the palvero MCP server or the session "
                         "to use them]\n"
                         "\n[addendum conv-one]\n");

  // The file holds the server's usual spelling, not the upper-case scheme and trailing slash that
  // the call used.
  EXPECT_EQ(rig_.BindingFile(), "server: \"" + rig_.remote.url() + "\"\nworkspace: \"main\"\n");
  EXPECT_EQ(rig_.project.Read(".git/info/exclude"), ".palvero/\n");
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kConv, "alice"}}));

  // One join must lead to exactly one registration, with refreshes not counted.
  auto joins = rig_.Joins();
  ASSERT_EQ(joins.size(), 1u);
  const Json& reg = joins[0];
  EXPECT_EQ(reg["name"], "alice");
  EXPECT_EQ(reg["role"], "tests");
  EXPECT_EQ(reg["client_id"], rig_.Us().client_id);
  EXPECT_EQ(reg["client_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(reg["project_key"], rig_.Us().project_key);
  EXPECT_EQ(reg["project"], base::BaseName(rig_.project.path()));
  EXPECT_EQ(reg["os"], "linux");
  EXPECT_EQ(reg["client"], "tester") << "the MCP client's own name when nothing else names it";
  EXPECT_EQ(reg["client_version"], "2.1");
  EXPECT_EQ(reg["model"], "model-x");
  EXPECT_TRUE(reg["palvero_version"].get<std::string>().starts_with("dev+")) << reg;
  // Flags that are false are left out of the registration rather than sent as false.
  EXPECT_FALSE(reg.contains("takeover"));
  EXPECT_FALSE(reg.contains("refresh"));
  EXPECT_EQ(rig_.workspace.roster().at("alice"), rig_.Us());

  // The joined conversation now works through the session the join made.
  RemoteState s = rig_.gateway->remoteState();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.mirror.ID, rig_.workspace.snapshot_id());
  // The first snapshot that a mirror gets counts as a change.
  EXPECT_TRUE(s.mirror.Changed);
  Json forwarded = rig_.Call("convoq_read_note");
  EXPECT_EQ(Text(forwarded), "ok");
  // The forwarded call carries the agent name in its metadata, which shows that the assignment and
  // the new session work together.
  EXPECT_EQ(rig_.remote.calls().at(0)["_meta"]["com.palvero/agent"], "alice");
}

// The binding is written before the start, so both the server and the workspace come from the file
// and the call needs nothing but a name.
TEST_F(JoinTest, BoundProjectJoinsItsServerWithTheNameAlone) {
  rig_.Bind(rig_.remote.url());
  rig_.Start();
  Json r = rig_.Join({{"agent_name", "bob"}});
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_TRUE(Text(r).starts_with("[palvero workspace: main]\n[palvero agent: bob]\n"));
  EXPECT_EQ(rig_.Joins().at(0)["name"], "bob");
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kConv, "bob"}}));
}

// All cases run against one gateway, and the state is checked once at the end: not one of these
// refusals may write a binding, assign a name, register, ask for a snapshot or open a session.
TEST_F(JoinTest, RefusedBeforeAnythingChanges) {
  // Held by another conversation of the same project, for the last case.
  rig_.Assign(kOther, "carol");
  rig_.home.Write("tailnet/authkey", "");  // enrolled, for the starter case
  const std::string url = rig_.remote.url();
  // Takes the expected wording from the validators themselves, so the test checks the prefix and
  // the passing on of the error without repeating their messages.
  auto slug_error = [](auto check, const char* text) { return check(text).error().message(); };
  struct Case {
    const char* name;
    Json args;
    std::string want;
    bool no_identity = false;
  } cases[] = {
      {"no identity", {{"agent_name", "alice"}}, "missing trusted conversation identity", true},
      {"unbound without a server",
       {{"agent_name", "alice"}},
       "server_url and workspace are required when the project is not bound"},
      {"unbound without a workspace",
       {{"server_url", url}, {"agent_name", "alice"}},
       "server_url and workspace are required when the project is not bound"},
      {"scheme",
       {{"server_url", "ftp://h"}, {"workspace", "main"}, {"agent_name", "alice"}},
       "server_url scheme must be http, https or tailnet"},
      {"query",
       {{"server_url", url + "/?x=1"}, {"workspace", "main"}, {"agent_name", "alice"}},
       "server_url must have a host and no user information, query, or fragment"},
      {"workspace slug",
       {{"server_url", url}, {"workspace", "Main"}, {"agent_name", "alice"}},
       "invalid workspace: " + slug_error(workspace::ValidateSlug, "Main")},
      {"agent slug",
       {{"server_url", url}, {"workspace", "main"}, {"agent_name", "Alice"}},
       "invalid agent_name: " + slug_error(workspace::ValidateAgentSlug, "Alice")},
      {"reserved agent",
       {{"server_url", url}, {"workspace", "main"}, {"agent_name", "team"}},
       "invalid agent_name: " + slug_error(workspace::ValidateAgentSlug, "team")},
      {"the tailnet starter's error",
       {{"server_url", "tailnet://palvero-server"}, {"workspace", "main"}, {"agent_name", "a"}},
       "the node would not start"},
      {"the driver's check",
       {{"server_url", url}, {"workspace", "main"}, {"agent_name", "mallory"}},
       "mallory may not join"},
      {"held by another conversation",
       {{"server_url", url}, {"workspace", "main"}, {"agent_name", "carol"}},
       "agent name is already assigned: carol"},
  };
  Options options;
  // Always fails, but only the case with a tailnet address gets this far; the other cases use web
  // addresses or stop earlier.
  options.Tailnet = [](const std::string&) -> base::Result<bool> {
    return base::Error("the node would not start");
  };
  // "mallory" is a well-formed name that nobody holds, so its refusal can only come from this
  // hook.
  options.Extension.CheckJoin = [](const std::string&, const std::string& agent,
                                   const AgentLookup&) -> base::Result<> {
    if (agent == "mallory") return base::Error("mallory may not join");
    return base::Ok();
  };
  rig_.Start(std::move(options));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without an identity calls the peer directly, because Join would add the
    // conversation ID.
    Json r = c.no_identity ? rig_.peer.Call("convoq_join", c.args) : rig_.Join(c.args);
    EXPECT_TRUE(IsError(r));
    EXPECT_EQ(Text(r), c.want);
  }
  EXPECT_EQ(rig_.BindingFile(), "");
  // The one assignment left is carol's, planted at the top.
  EXPECT_EQ(rig_.Assignments().size(), 1u);
  EXPECT_TRUE(rig_.workspace.registrations().empty());
  EXPECT_EQ(rig_.workspace.snapshot_requests(), 0);
  EXPECT_EQ(rig_.remote.sessions_started(), 0);
}

// The home has no enrolment file and no starter is given. The refusal therefore comes from the
// enrolment check itself, not from a node that fails to start.
TEST_F(JoinTest, TailnetServerOfAMachineNotEnrolled) {
  rig_.Start();
  Json r = rig_.Join(
      {{"server_url", "tailnet://palvero-server"}, {"workspace", "main"}, {"agent_name", "a"}});
  EXPECT_EQ(Text(r),
            "this machine is not enrolled in a tailnet; run `palvero-client tailnet enroll`");
}

TEST_F(JoinTest, NameHeldOnTheServerNeedsATakeover) {
  // The owner differs in both client and project, so the server sees a stranger's name, while the
  // local store has no holder and lets the join go on to the registration.
  rig_.workspace.SetOwner("alice", {"someone-else", "their-project"});
  rig_.Start();
  Json r = rig_.JoinHere("alice");
  EXPECT_TRUE(IsError(r));
  EXPECT_EQ(Text(r),
            "agent name \"alice\" is held by another client or project in workspace main; choose "
            "another name or join with takeover=true (the previous holder is not disconnected)");
  EXPECT_EQ(rig_.BindingFile(), "");
  EXPECT_TRUE(rig_.Assignments().empty());
  EXPECT_EQ(rig_.workspace.snapshot_requests(), 0) << "nothing after the registration ran";

  // The same call with a takeover succeeds, which also shows that the refusal before it left
  // nothing in the way.
  r = rig_.JoinHere("alice", kConv, /*takeover=*/true);
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_EQ(rig_.Joins().back()["takeover"], true);
  EXPECT_EQ(rig_.workspace.roster().at("alice"), rig_.Us());
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kConv, "alice"}}));
}

// Both conversations share one owner, so the server would accept the second join; the refusal
// comes from the project's own store. With the takeover the name leaves conv-two and goes to
// conv-one.
TEST_F(JoinTest, TakeoverWithinTheProjectMovesTheName) {
  rig_.Start();
  ASSERT_FALSE(IsError(rig_.JoinHere("alice", kOther)));
  Json r = rig_.JoinHere("alice");
  EXPECT_EQ(Text(r), "agent name is already assigned: alice");
  r = rig_.JoinHere("alice", kConv, /*takeover=*/true);
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kConv, "alice"}}));
  // conv-one had no earlier name to clean up, and the entry for alice is still in use, so nothing
  // is removed from the roster.
  EXPECT_TRUE(rig_.workspace.removals().empty());
}

// Every way a join can fail once its name is registered, and what it must leave behind.
TEST(JoinUndoTest, FailuresAfterTheRegistrationAreUndone) {
  ::palvero::testing::LogCapture logs;
  // Starting unbound tests that the binding file is gone afterwards; starting bound to another
  // server tests that the old content is written back.
  enum class Before { kUnbound, kBoundElsewhere };
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool takeover = false;
    std::string want_prefix;
    // One for a join that registered a fresh name, zero for a takeover, whose entry has to stay on
    // the roster.
    size_t want_removals = 0;
    bool connected = false;  // a candidate session was made (and must be closed)
    Before before = Before::kUnbound;
  } cases[] = {
      {"snapshot unavailable", [](Rig& r) { r.workspace.Fail(Route::kSnapshotID, 500, "boom"); },
       false,
       "verify workspace snapshot: refresh mirror: get snapshot ID: unexpected HTTP status 500 "
       "Internal Server Error: boom",
       1},
      {"snapshot unavailable after a takeover: the taken entry stays",
       [](Rig& r) {
         // A stranger owns the name, so the takeover really moves the roster entry before the
         // snapshot request fails.
         r.workspace.SetOwner("alice", {"someone-else", "their-project"});
         r.workspace.Fail(Route::kSnapshot, 503, "later");
       },
       true, "verify workspace snapshot: refresh mirror: get snapshot: ", 0},
      {"takeover of a name another conversation holds",
       [](Rig& r) {
         // The holder is a conversation of this project. The failed takeover must not remove the
         // entry, since conv-two still works under the name.
         r.Assign(kOther, "alice");
         r.workspace.Fail(Route::kSnapshotID, 500, "boom");
       },
       true, "verify workspace snapshot: ", 0},
      {"no MCP session",
       [](Rig& r) {
         // The second page names itself as the next one, so listing the tools would never end; the
         // client gives up and no session is handed back.
         r.remote.SetPages({{"", {ListedTool("t")}, "p"}, {"p", {}, "p"}});
       },
       false, "connect remote MCP: remote tool catalog cursor did not advance", 1},
      {"context unreadable",
       [](Rig& r) {
         // Makes overview.md a folder in the snapshot, so the mirror refresh succeeds and reading
         // the context is what fails.
         r.workspace.SetFiles({{"overview.md/inside", "x"}});
       },
       false, "load workspace context: ", 1, true},
      {"binding not written", [](Rig& r) { r.project.Write(".git", "gitdir: \n"); }, false,
       "write workspace binding: ", 1, true},
      {"assignment fails: the binding is put back",
       [](Rig& r) {
         // A cut-off JSON file makes Assign fail. The case needs the takeover: without it the
         // check for other holders would read the same file and refuse before the registration.
         r.home.Write(std::string("state/") + r.Us().project_key + "/conversations.json", "{");
       },
       true, "parse conversations file: ", 0, true, Before::kBoundElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that it outlives the gateway, which connects to it in the case
    // that starts out bound.
    FakeRemote old_server;
    Rig rig;
    if (c.before == Before::kBoundElsewhere) rig.Bind(old_server.url(), "old");
    c.arrange(rig);
    // Taken after the arranging and before the start, so both copies show the state that a failed
    // join has to bring back.
    const std::string binding_before = rig.BindingFile();
    const auto roster_before = rig.workspace.roster();
    rig.Start();
    Json r = rig.JoinHere("alice", kConv, c.takeover);
    EXPECT_TRUE(IsError(r));
    EXPECT_TRUE(Text(r).starts_with(c.want_prefix)) << Text(r);
    EXPECT_EQ(rig.BindingFile(), binding_before);
    EXPECT_EQ(rig.Assignments().count(kConv), 0u);
    auto removals = rig.workspace.removals();
    EXPECT_EQ(removals.size(), c.want_removals);
    // A removal must carry this client and project as owner, and no name but the one just
    // registered.
    for (const auto& removal : removals) {
      EXPECT_EQ(removal.agent, "alice");
      EXPECT_EQ(removal.client_id, rig.Us().client_id);
      EXPECT_EQ(removal.project_key, rig.Us().project_key);
    }
    // Once its registration is removed, the roster must equal the one from before the join.
    if (c.want_removals > 0) {
      EXPECT_EQ(rig.workspace.roster(), roster_before);
    }
    // After a failed takeover the entry stays with us; it does not go back to the previous owner.
    if (c.takeover) {
      EXPECT_EQ(rig.workspace.roster().at("alice"), rig.Us());
    }
    // Exactly one session was opened. Its deletion is waited for instead of read once, because the
    // server may see it only after the reply has arrived.
    if (c.connected) {
      EXPECT_EQ(rig.remote.sessions_started(), 1);
      EXPECT_TRUE(rig.remote.WaitFor([&] { return rig.remote.sessions_deleted() == 1; }))
          << "the candidate session is closed";
    }
    // An unbound project must end without a connection. The project bound elsewhere is exempt,
    // since it may rightly be connected to its old server.
    EXPECT_FALSE(rig.gateway->remoteState().connected && c.before == Before::kUnbound);
  }
}

// Follows the roster through a repeated join, a rename and a takeover; an entry may go only when
// no conversation of the project holds its name any longer.
TEST_F(JoinTest, RejoinAndRenameKeepTheRosterTidy) {
  rig_.Start();
  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  // The same name again: registered again (a refresh on the server), nothing removed.
  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  // Both joins are sent as full registrations, not as refreshes.
  EXPECT_EQ(rig_.Joins().size(), 2u);
  EXPECT_TRUE(rig_.workspace.removals().empty());

  // Another name: the old one goes, since no conversation holds it any more.
  ASSERT_FALSE(IsError(rig_.JoinHere("alice2")));
  ASSERT_EQ(rig_.workspace.removals().size(), 1u);
  EXPECT_EQ(rig_.workspace.removals()[0].agent, "alice");
  EXPECT_FALSE(rig_.workspace.roster().contains("alice"));

  // A conversation that takes this one's name moves on from its own, which goes; the name it
  // took stays registered.
  ASSERT_FALSE(IsError(rig_.JoinHere("carol", kOther)));
  // conv-two gives up carol by taking alice2 from conv-one. Only carol is removed, and conv-one is
  // left without a name.
  ASSERT_FALSE(IsError(rig_.JoinHere("alice2", kOther, /*takeover=*/true)));
  ASSERT_EQ(rig_.workspace.removals().size(), 2u);
  EXPECT_EQ(rig_.workspace.removals()[1].agent, "carol");
  EXPECT_TRUE(rig_.workspace.roster().contains("alice2"));
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kOther, "alice2"}}));
}

TEST_F(JoinTest, LeaveReleasesTheNameAndKeepsTheBinding) {
  rig_.Start();
  // A conversation that never joined gets an error, not a quiet success.
  Json r = rig_.Call("convoq_leave");
  EXPECT_TRUE(IsError(r));
  EXPECT_EQ(Text(r), "this conversation has no active palvero agent identity");

  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  // A second name in the same project shows that a leave touches only the caller's own assignment
  // and roster entry.
  ASSERT_FALSE(IsError(rig_.JoinHere("alice-too", kOther)));
  r = rig_.Call("convoq_leave");
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_EQ(Text(r), "[palvero agent: unassigned]\n");
  EXPECT_EQ(rig_.Assignments(), (std::map<std::string, std::string>{{kOther, "alice-too"}}));
  ASSERT_EQ(rig_.workspace.removals().size(), 1u);
  EXPECT_EQ(rig_.workspace.removals()[0].agent, "alice");
  // The project stays bound and connected after the leave; just the conversation has lost its
  // name, so its next forwarded call is turned away.
  EXPECT_FALSE(rig_.BindingFile().empty());
  EXPECT_TRUE(rig_.gateway->remoteState().connected);
  EXPECT_EQ(Text(rig_.Call("convoq_read_note")),
            "this conversation has not joined an palvero workspace; call convoq_join first");
}

TEST_F(JoinTest, StatusReportsTheGatewaysView) {
  std::string instruction = "run the watcher";
  Options options;
  options.WatcherInstruction = [instruction](const std::string& conv) {
    return instruction + " for " + conv;
  };
  // The hook's text is appended to the refusal given to a conversation that has no name.
  options.Extension.Unjoined = [](const std::string&, const AgentLookup&) {
    return std::string("name the chat first");
  };
  rig_.Start(std::move(options));
  Json r = rig_.Call("convoq_status");
  EXPECT_TRUE(IsError(r));
  EXPECT_EQ(Text(r), "this conversation has no active palvero agent identity. name the chat first");

  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  r = rig_.Call("convoq_status");
  ASSERT_FALSE(IsError(r)) << Text(r);
  const MirrorState m = rig_.gateway->remoteState().mirror;
  // Spelled out in full to pin the order of the members and what is left out: the empty error
  // texts are absent, while the false "stale" is present. The watcher's text is the fixed prefix
  // followed by the instruction for this conversation.
  const std::string want = R"({"bound":true,"server":")" + rig_.remote.url() +
                           R"(","workspace":"main","agent":"alice","assigned":true,)"
                           R"("remote_connected":true,"mirror":{"available":true,"snapshot_id":")" +
                           m.ID + R"(","path":")" + m.Path +
                           R"(","stale":false,"changed":true},"watcher":"not running. run the )"
                           R"(watcher for conv-one"})";
  EXPECT_EQ(Text(r), want);
  // The same answer is given twice, as text and as structured content, and both have to agree.
  EXPECT_EQ(r["structuredContent"], Json::parse(want));

  // A heartbeat younger than the limit means the watcher runs. The watcher's files are found
  // in the client home of the environment, as every process of the client finds them.
  os::Setenv("PALVERO_HOME", rig_.home.path());
  auto paths = watch::PathsFor(rig_.home.path(), rig_.project.path(), kConv);
  ASSERT_TRUE(paths);
  // Writing the file now makes the heartbeat fresh, so no real watcher process is needed.
  TempDir::WritePath(paths->Heartbeat, "now\n");
  r = rig_.Call("convoq_status");
  // Cleared right after the call, before any check, so the variable does not reach later tests in
  // this process.
  os::Unsetenv("PALVERO_HOME");
  EXPECT_EQ(r["structuredContent"]["watcher"], "running");
}

// With no instruction the gateway cannot tell how to start a watcher, so the member is absent
// instead of saying "not running".
TEST_F(JoinTest, StatusWithoutAWatcherInstructionHasNoWatcher) {
  rig_.Start();
  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  Json r = rig_.Call("convoq_status");
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_FALSE(r["structuredContent"].contains("watcher"));
}

TEST_F(JoinTest, SyncAnswersFromTheMirrorWhenTheServerIsAway) {
  rig_.Start();
  EXPECT_EQ(Text(rig_.Call("convoq_sync")),
            "this conversation has not joined an palvero workspace; call convoq_join first");
  ASSERT_FALSE(IsError(rig_.JoinHere("alice")));
  // Changes the workspace on the server after the join, so the next sync has to fetch a new
  // snapshot to show this text.
  rig_.workspace.SetFiles({{"overview.md", "Second edition.\n"}});
  Json r = rig_.Call("convoq_sync");
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_NE(Text(r).find("\nSecond edition.\n"), std::string::npos) << Text(r);
  EXPECT_TRUE(rig_.gateway->remoteState().mirror.Changed);

  // The server goes away after the second edition was mirrored. The sync must still succeed, with
  // a warning ahead of the cached text.
  rig_.remote.Stop();
  r = rig_.Call("convoq_sync");
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_TRUE(Text(r).starts_with(
      "[palvero warning: server unavailable; using cached workspace content]\n\n"
      "[palvero workspace: main]\n[palvero agent: alice]\n"))
      << Text(r);
  EXPECT_NE(Text(r).find("\nSecond edition.\n"), std::string::npos);
  // Status makes no request of its own for this; it shows the stale flag and the error that the
  // failed sync recorded.
  Json status = rig_.Call("convoq_status")["structuredContent"];
  EXPECT_EQ(status["mirror"]["stale"], true);
  EXPECT_TRUE(status["mirror"]["error"].get<std::string>().starts_with("refresh mirror: "));
}

TEST_F(JoinTest, SyncWithoutAnyMirror) {
  // Nobody listens on this port, so every refresh fails and no mirror has ever been stored.
  const int port = ::palvero::testing::FreePort();
  rig_.Bind("http://127.0.0.1:" + std::to_string(port));
  // The binding and the name are planted directly, because a join against an unreachable server
  // would fail and leave neither.
  rig_.Assign(kConv, "alice");
  rig_.Start();
  Json r = rig_.Call("convoq_sync");
  // Even with nothing to show, the answer is a warning text and not a tool error.
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_EQ(Text(r), "[palvero warning: server unavailable; no cached workspace content]\n");
}

// A gateway that starts on a bound project refreshes the roster entry of each assigned name. The
// three names cover the possible owners: nobody for a, this project for b and a stranger for c.
TEST_F(JoinTest, ReconnectionRefreshesEveryNameOnce) {
  rig_.Bind(rig_.remote.url());
  for (const auto& [conv, agent] : {std::pair{"c1", "b"}, {"c2", "a"}, {"c3", "c"}}) {
    rig_.Assign(conv, agent);
  }
  rig_.workspace.SetOwner("b", rig_.Us());
  rig_.workspace.SetOwner("c", {"someone-else", "their-project"});
  rig_.Start();
  // The refreshes run in the background after the connection, so the test waits until all three
  // have arrived.
  ASSERT_TRUE(
      ::palvero::testing::Eventually([&] { return rig_.workspace.registrations().size() == 3; }));
  std::vector<std::string> order;
  for (const Json& r : rig_.workspace.registrations()) {
    order.push_back(r["name"]);
    EXPECT_EQ(r["refresh"], true);
    EXPECT_FALSE(r.contains("role") || r.contains("model") || r.contains("takeover"));
  }
  // Sorted by agent and not by conversation: c1, c2 and c3 hold b, a and c, yet the requests come
  // as a, b, c.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(::palvero::testing::Eventually(
      [&] { return logs_.Count("gateway registration refresh conflict agent=c") == 1; }));
  // A refresh never registers anew or takes a name over.
  EXPECT_FALSE(rig_.workspace.roster().contains("a"));
  EXPECT_EQ(rig_.workspace.roster().at("c").client_id, "someone-else");
}

TEST_F(JoinTest, DamagedClientIDSwitchesRegistrationOff) {
  // The client ID cannot be parsed, so the gateway runs without an identity: joining and leaving
  // still work, but nothing is sent to the roster in either direction.
  rig_.home.Write("client-id", "not an id\n");
  rig_.Start();
  EXPECT_EQ(logs_.Count("gateway agent registration disabled error=client ID file "), 1u);
  Json r = rig_.JoinHere("alice");
  ASSERT_FALSE(IsError(r)) << Text(r);
  EXPECT_TRUE(rig_.workspace.registrations().empty());
  ASSERT_FALSE(IsError(rig_.Call("convoq_leave")));
  EXPECT_TRUE(rig_.workspace.removals().empty());
}

TEST(AgentIdentityTest, RegistrationsNameTheApplication) {
  TempDir home, project;
  // The Unix time 1767323045 is 2026-01-02 03:04:05 UTC, which appears as the suffix
  // 20260102T030405 on the version. The client name is passed with blanks to show that it is
  // trimmed.
  auto id = makeAgentIdentity(home.path(), project.path(), "v1", base::Time::FromUnix(1767323045),
                              " claude ");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->client, "claude");
  EXPECT_EQ(id->platform.PalveroVersion, "v1+20260102T030405");
  EXPECT_EQ(id->project, base::BaseName(project.path()));

  // The client's name is taken from the first source that has one: the caller, then the driver,
  // then the MCP session. Each row drops one more source than the row before it.
  struct Case {
    const char* name;
    std::string caller_client, env_client, session;
    std::string want;
  } cases[] = {
      {"the caller's", "cursor", "claude", "tester", "cursor"},
      {"the driver's", "", "claude", "tester", "claude"},
      {"the MCP client's", "", "", "tester", "tester"},
      {"none", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the identity made above still says "claude" for the refresh check that
    // follows the loop.
    agentIdentity i = *id;
    i.client = c.env_client;
    std::optional<mcpsdk::Implementation> session;
    if (!c.session.empty()) session = mcpsdk::Implementation{c.session, "1"};
    auto r = i.registration("alice", "", Caller{.Client = c.caller_client}, session, false);
    EXPECT_EQ(r.Client, c.want);
    // An empty name must leave the member out of the encoded request altogether, not send an empty
    // text.
    EXPECT_EQ(mirror::EncodeRegistration(r).find("\"client\":") != std::string::npos,
              !c.want.empty());
  }
  auto refresh = id->refresh("alice");
  EXPECT_TRUE(refresh.Refresh);
  EXPECT_EQ(refresh.Client, "claude");
  EXPECT_EQ(refresh.PalveroVersion, "v1+20260102T030405");

  // With a default time there is no stamp to build from, and in both calls the result equals the
  // third argument, with or without a suffix.
  EXPECT_EQ(palveroVersion("v1", base::Time(), "v1+20250101T000000"), "v1+20250101T000000");
  EXPECT_EQ(palveroVersion("v1", base::Time(), "v1"), "v1");
}

}  // namespace
}  // namespace palvero::gateway
