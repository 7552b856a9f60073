#include "gateway/gateway.h"

#include <future>

#include "base/json.h"
#include "catalog/catalog.h"
#include "gateway/instructions.h"
#include "gateway/testing_remote.h"
#include "gateway/tools.h"
#include "gtest/gtest.h"
#include "tailnet/enrolment.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "tooldefs/instructions.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using testing::FakeRemote;
using testing::ListedTool;
using testing::StdioPeer;

// Tests that need an accepted call join this conversation as alice; "conv-new" is the one that is
// left unjoined.
constexpr char kConv[] = "conv-joined";

// A project, a client home, a stand-in server and a gateway served on pipes.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_FALSE(project_.path().empty());
    // The names are not in alphabetical order here, while the expected lists in the tests are.
    remote_.SetTools({ListedTool("convoq_read_note", "reads a note"),
                      ListedTool("convoq_list_notes", "lists notes")});
  }
  // Needed even when a test gives up early: a future from std::async blocks in its destructor
  // until the task ends, and RunOn would still be serving an open pipe.
  void TearDown() override { StopGateway(); }

  void Bind(const std::string& url) {
    ASSERT_TRUE(workspace::WriteBinding(project_.path(), {url, "main"}));
  }
  // Writes the assignment straight into the state file for this home and project, so no
  // convoq_join call has to pass through the gateway.
  void Join(const std::string& conv, const std::string& agent) {
    auto path = workspace::ConversationStatePath(home_.path(), project_.path());
    ASSERT_TRUE(path);
    ASSERT_TRUE(workspace::ConversationStore(*path).Assign(conv, agent, false));
  }

  // The project root and client home are overwritten with the fixture's directories, so a caller
  // sets only the other options.
  void StartGateway(Options options = {}) {
    options.ProjectRoot = project_.path();
    options.ClientHome = home_.path();
    auto gw = NewGatewayWithOptions(stop_.get_token(), std::move(options));
    ASSERT_TRUE(gw) << gw.error().message();
    gw_ = std::move(*gw);
    // RunOn blocks for as long as the gateway serves, so it gets its own thread while the test
    // thread plays the client.
    serving_ = std::async(std::launch::async, [this] {
      return gw_->RunOn(stop_.get_token(), peer_.gateway_in(), peer_.gateway_out());
    });
    // Needs the serving thread above, since the reply comes from it.
    init_ = peer_.Initialize();
    ASSERT_TRUE(init_.is_object());
  }
  // The first connection runs while the application is served already; this waits until it
  // has done all its work.
  void WaitConnected() {
    // One success at any time satisfies this, so it cannot be used to wait for a second
    // reconnection; tests call Reconnect directly for that.
    ASSERT_TRUE(::palvero::testing::Eventually(
        [&] { return logs_.Count("gateway reconnect succeeded") > 0; }));
  }
  void StopGateway() {
    // The future is invalid before StartGateway and again after get(), so the call from TearDown
    // does nothing when a test has already stopped the gateway.
    if (!serving_.valid()) return;
    // End of input is what makes RunOn return here, so it has to come before the wait.
    peer_.CloseInput();
    // The bounded wait turns a gateway that does not stop into a test failure, where get() alone
    // would block.
    ASSERT_EQ(serving_.wait_for(testing::kBound), std::future_status::ready);
    EXPECT_TRUE(serving_.get());
  }

  // A call of the conversation with its hidden identity and the given arguments.
  Json Forward(const std::string& tool, Json args = Json::object(), const std::string& conv = kConv,
               const Json& meta = nullptr) {
    // Set last, so conv replaces an identity already present in args.
    args["_convoq_conversation_id"] = conv;
    return peer_.Call(tool, args, meta);
  }
  // The advertised server tools: every name but the gateway's own.
  std::vector<std::string> ServerToolNames() {
    std::vector<std::string> names;
    for (std::string& name : peer_.ToolNames()) {
      if (!IsLocalTool(name)) names.push_back(std::move(name));
    }
    return names;
  }
  Json ServerTools() {
    Json tools = Json::array();
    // Held in a named variable because, before C++23, a range-for over a member of a returned
    // temporary would read a destroyed object.
    const Json listed = peer_.Result("tools/list");
    for (const Json& t : listed["tools"]) {
      if (!IsLocalTool(t["name"].get<std::string>())) tools.push_back(t);
    }
    return tools;
  }

  static std::string Text(const Json& result) {
    // The placeholder lets a comparison fail with readable text when there is no content;
    // otherwise only the first content block is looked at.
    if (!result.is_object() || result["content"].empty()) return "<no result>";
    return result["content"][0]["text"];
  }

  ::palvero::testing::LogCapture logs_;
  ::palvero::testing::TempDir home_, project_;
  FakeRemote remote_;
  StdioPeer peer_;
  // Its token goes to both the builder and RunOn, so one request_stop() reaches the connection
  // work and the serving loop.
  std::stop_source stop_;
  std::shared_ptr<Gateway> gw_;
  // Valid only between StartGateway and StopGateway.
  std::future<base::Result<>> serving_;
  Json init_;
};

TEST_F(GatewayTest, UnboundProjectServesTheBaselineAndInstructions) {
  // The spaces around the extra text must be gone from the instructions checked below, with one
  // blank line between the three parts.
  StartGateway({.ExtraInstructions = "  Mind the rule file.  "});
  EXPECT_EQ(init_["serverInfo"], (Json{{"name", "palvero"}, {"version", "v0.1.0"}}));
  EXPECT_EQ(init_["instructions"], "Mind the rule file.\n\n" +
                                       std::string(tooldefs::kServerInstructions) + "\n\n" +
                                       std::string(kClientParagraph));
  std::vector<std::string> names = ServerToolNames();
  EXPECT_EQ(names.size(), 25u);
  Json listed = peer_.Result("tools/list");
  for (const auto& t : listed["tools"]) {
    // With additional properties allowed, a call that carries the hidden "_convoq_" arguments
    // still fits a schema that does not name them.
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], true) << t["name"];
  }
  EXPECT_EQ(logs_.Count("gateway startup catalog source=baseline tools=25"), 1u);
  EXPECT_FALSE(gw_->remoteState().binding);
  EXPECT_EQ(remote_.sessions_started(), 0);
}

TEST_F(GatewayTest, ReachableServerReplacesTheStartupList) {
  Bind(remote_.url());
  StartGateway();
  WaitConnected();
  EXPECT_EQ(ServerToolNames(), (std::vector<std::string>{"convoq_list_notes", "convoq_read_note"}));
  // The startup list has 25 tools and both live names are among them, so 25 - 2 = 23 are removed
  // and the remaining 2 count as changed.
  EXPECT_EQ(logs_.Count("gateway remote catalog workspace=main tools=2 changed=2 removed=23"), 1u);
  // The live list is kept for the next start.
  auto cached = catalog::Load(home_.path(), remote_.url());
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->size(), 2u);
  // The cache holds the schema after it was opened to additional properties, not as the server
  // sent it.
  EXPECT_EQ((*cached)[0].input_schema["additionalProperties"], true);
  // Stopped here rather than in TearDown so that the deleted session can be counted.
  StopGateway();
  EXPECT_EQ(remote_.sessions_deleted(), 1) << "the session is closed when serving ends";
}

TEST_F(GatewayTest, UnchangedListSendsNoNoticeAndChangesSendOne) {
  Bind(remote_.url());
  // The cache from an earlier run holds exactly what the server lists.
  std::vector<mcpsdk::Tool> cached;
  for (const auto& [name, desc] :
       {std::pair{"convoq_list_notes", "lists notes"},
        std::pair{"convoq_read_note", "reads a note"}, std::pair{"convoq_search", "searches"},
        std::pair{"convoq_wait", "waits"}}) {
    // Cached tools are stored with opened schemas, so these entries take the same step; they must
    // equal the live tools for changed=0 below.
    cached.push_back(permissiveSchema(mcpsdk::Tool::FromJson(ListedTool(name, desc))));
  }
  ASSERT_TRUE(catalog::Save(home_.path(), remote_.url(), cached));
  remote_.SetTools({ListedTool("convoq_list_notes", "lists notes"),
                    ListedTool("convoq_read_note", "reads a note"),
                    ListedTool("convoq_search", "searches"), ListedTool("convoq_wait", "waits")});
  StartGateway();
  WaitConnected();
  EXPECT_EQ(logs_.Count("gateway startup catalog source=server cache tools=4"), 1u);
  // Count matches part of a log line, which is why the start of the message can be left out.
  EXPECT_EQ(logs_.Count("tools=4 changed=0 removed=0"), 1u);
  EXPECT_EQ(ServerToolNames().size(), 4u);
  // Startup list and live list are equal, so the client has nothing to be told.
  EXPECT_EQ(peer_.notices(), 0u);

  // Two tools go and one changes its description: one notice for the withdrawal, one for the
  // change.
  remote_.SetTools({ListedTool("convoq_list_notes", "lists notes"),
                    ListedTool("convoq_read_note", "reads one note")});
  // Returns after the new list is in place, so the log line can be checked without waiting.
  ASSERT_TRUE(gw_->Reconnect({}));
  // Of the four tools, convoq_list_notes is unchanged, convoq_read_note has a new description, and
  // convoq_search and convoq_wait are gone.
  EXPECT_EQ(logs_.Count("tools=2 changed=1 removed=2"), 1u);
  // Notices travel over the pipe on their own, so they are polled for rather than read once.
  EXPECT_TRUE(::palvero::testing::Eventually([&] { return peer_.notices() == 2u; }));
  Json listed = ServerTools();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["description"], "reads one note");
  EXPECT_TRUE(gw_->unseenTools().empty()) << "every live tool was advertised at start";
}

TEST_F(GatewayTest, LiveListKeepsOnlyToolsItCanForward) {
  Bind(remote_.url());
  // Two of these six survive. convoq_join and convoq_read_file clash with the gateway's own tools,
  // and the last two rejected ones have no schema or one that is not an object schema.
  remote_.SetTools({ListedTool("convoq_read_note", "reads"),
                    ListedTool("convoq_join", "the server's own join"),
                    ListedTool("convoq_read_file", "the server's own read"),
                    ListedTool("no_schema", "", nullptr),
                    ListedTool("string_schema", "", Json{{"type", "string"}}),
                    ListedTool("convoq_new_tool", "not in the baseline")});
  StartGateway();
  WaitConnected();
  EXPECT_EQ(ServerToolNames(), (std::vector<std::string>{"convoq_new_tool", "convoq_read_note"}));
  // convoq_read_note was already in the startup list; only the new name was never advertised at
  // start.
  EXPECT_EQ(gw_->unseenTools(), std::vector<std::string>{"convoq_new_tool"});
}

TEST_F(GatewayTest, PagingOfTheLiveList) {
  Bind(remote_.url());
  // Builds n tools numbered upward from `from`: many(2, 2) gives tool_2 and tool_3.
  auto many = [](int from, int n) {
    std::vector<Json> out;
    for (int i = from; i < from + n; ++i) out.push_back(ListedTool("tool_" + std::to_string(i)));
    return out;
  };
  // Each page is the cursor that asks for it, its tools and the next cursor, where an empty one
  // ends the list. In the overlapping case tool_0 to tool_2 and tool_2 to tool_3 make 4 names, not
  // 5. In the cycle, "a" comes back after "b", so comparing a cursor with just the one before it
  // would not catch the loop.
  struct Case {
    const char* name;
    std::vector<FakeRemote::Page> pages;
    std::string want_err;  // empty: connects
    size_t want_tools = 0;
  } cases[] = {
      {"two pages", {{"", many(0, 3), "p2"}, {"p2", many(3, 2), ""}}, "", 5},
      {"a later page overwrites an earlier name",
       {{"", many(0, 3), "p2"}, {"p2", many(2, 2), ""}},
       "",
       4},
      {"exactly 1024", {{"", many(0, 1000), "p2"}, {"p2", many(1000, 24), ""}}, "", 1024},
      {"1025",
       {{"", many(0, 1000), "p2"}, {"p2", many(1000, 25), ""}},
       "remote catalog exceeds 1024 tools"},
      {"cursor repeats",
       {{"", many(0, 1), "p2"}, {"p2", many(1, 1), "p2"}},
       "remote tool catalog cursor did not advance"},
      {"cursors cycle",
       {{"", many(0, 1), "a"}, {"a", many(1, 1), "b"}, {"b", many(2, 1), "a"}},
       "remote tool catalog cursor did not advance"},
  };
  // The first connection uses the fixture's two tools; each case is then a reconnection of this
  // same gateway, so a refused case has an earlier session to fall back on.
  StartGateway();
  WaitConnected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.SetPages(c.pages);
    // The counter runs on across cases, so each one is measured from its own starting value.
    const int sessions = remote_.sessions_deleted();
    auto r = gw_->Reconnect({});
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ServerToolNames().size(), c.want_tools);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_err);
      EXPECT_EQ(gw_->remoteState().error, c.want_err);
      EXPECT_TRUE(gw_->remoteState().connected) << "the earlier session stays";
      EXPECT_EQ(remote_.sessions_deleted(), sessions + 1) << "the refused session is closed";
    }
  }
}

TEST_F(GatewayTest, UnreachableServerServesTheCacheAtOnce) {
  // Nothing listens on this port, so the connection attempt fails instead of hanging.
  const int port = ::palvero::testing::FreePort();
  Bind("http://127.0.0.1:" + std::to_string(port));
  StartGateway();
  // No list was saved for this address, so the startup list is the 25 baseline tools.
  EXPECT_EQ(ServerToolNames().size(), 25u);
  // Only the step's prefix is compared, because the rest of the text comes from the transport.
  ASSERT_TRUE(::palvero::testing::Eventually(
      [&] { return gw_->remoteState().error.starts_with("initialize: "); }));
  EXPECT_FALSE(gw_->remoteState().connected);
  EXPECT_EQ(logs_.Count("gateway reconnect failed server=http://127.0.0.1:"), 1u);
}

TEST_F(GatewayTest, ServerThatNeverAnswersDoesNotHoldUpInitialize) {
  // Connections are accepted by the kernel and then nothing is ever said.
  ::palvero::testing::Listener silent;
  ASSERT_NE(silent.port(), 0);
  Bind("http://127.0.0.1:" + std::to_string(silent.port()));
  // Joined so that the call below is not refused for its conversation and gets as far as the
  // missing connection.
  Join(kConv, "alice");
  StartGateway();  // answers initialize while the first attempt waits for the server
  EXPECT_EQ(ServerToolNames().size(), 25u);
  // A call waits for the attempt only as long as its bound.
  Json r = Forward("convoq_read_note");
  // The caller gets this general text, while the reason is kept in the remote state checked below.
  EXPECT_EQ(Text(r), "remote MCP is not connected; reconnect the gateway");
  RemoteState s = gw_->remoteState();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "no answer from the server within 3s; still trying in the background");
  // Stopping ends the attempt that is still waiting.
  StopGateway();
}

TEST_F(GatewayTest, TailnetServerWithoutAGatewayOfThisMachineIsUnreachable) {
  // Without a node of its own the gateway goes through another gateway's proxy; there is
  // none, and the machine is enrolled, so the error says just that and no traffic goes out.
  ASSERT_TRUE(tailnet::SaveEnrolment(home_.path(), "tskey-auth-x", {}));
  Bind("tailnet://palvero-server");
  StartGateway();
  // Waits for any error and compares afterwards, so a wrong text is shown instead of a timeout.
  ASSERT_TRUE(::palvero::testing::Eventually([&] { return !gw_->remoteState().error.empty(); }));
  EXPECT_EQ(gw_->remoteState().error, "initialize: no tailnet gateway running for this server");
}

TEST_F(GatewayTest, ForwardedCallsCarryTheTrustedIdentity) {
  Bind(remote_.url());
  Join(kConv, "alice");
  // Answers with an error result by default and with empty content for convoq_list_notes, so one
  // handler serves both calls of this test.
  remote_.SetOnCall([](const Json& params) {
    FakeRemote::Answer a;
    a.result = {{"content", Json::array({{{"type", "text"}, {"text", "server says no"}}})},
                {"isError", true},
                {"_meta", {{"k", "v"}}}};
    if (params["name"] == "convoq_list_notes") a.result = {{"content", Json::array()}};
    return a;
  });
  StartGateway();

  // Only "trace" may pass: the first key has the protocol's prefix, and the next two have the
  // trusted prefix, including an owner key that the gateway itself does not set.
  Json meta = {{"io.modelcontextprotocol/related-task", "t"},
               {"com.palvero/agent", "mallory"},
               {"com.palvero/owner", "mallory"},
               {"trace", "abc"}};
  // The hidden prefix starts with an underscore, so convoq_keep is an ordinary argument. The big
  // number is 2^53 + 1, which a double would round to 9007199254740992.
  Json args = {{"note_id", "01J"},
               {"_convoq_model", "m"},
               {"_convoq_extra", 1},
               {"convoq_keep", true},
               {"big", 9007199254740993}};
  Json result = Forward("convoq_read_note", args, kConv, meta);
  // The server's own error result reaches the application unchanged.
  EXPECT_EQ(result, Json::parse(R"({"content":[{"type":"text","text":"server says no"}],)"
                                R"("isError":true,"_meta":{"k":"v"}})"));
  auto calls = remote_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compared as written text, which also checks the digits of the number and the order of the
  // members.
  EXPECT_EQ(base::json::Write(calls[0]["arguments"]),
            R"({"note_id":"01J","convoq_keep":true,"big":9007199254740993})");
  EXPECT_EQ(base::json::Write(calls[0]["_meta"]),
            R"({"trace":"abc","com.palvero/agent":"alice","com.palvero/workspace":"main"})");
  EXPECT_EQ(remote_.sessions_started(), 1) << "an error result is no reason to reconnect";

  // Members of newer protocol revisions pass on as they came.
  Json params = {{"name", "convoq_list_notes"},
                 {"arguments", {{"_convoq_conversation_id", kConv}}},
                 {"inputResponses", {{"a", 1}}},
                 {"requestState", "opaque"}};
  EXPECT_EQ(peer_.Result("tools/call", params), Json::parse(R"({"content":[]})"));
  calls = remote_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["inputResponses"], (Json{{"a", 1}}));
  EXPECT_EQ(calls[1]["requestState"], "opaque");
}

TEST_F(GatewayTest, CallsRefusedBeforeTheServer) {
  Bind(remote_.url());
  Join(kConv, "alice");
  ::palvero::testing::TempDir elsewhere;
  const std::string not_joined =
      "this conversation has not joined an palvero workspace; call convoq_join first";
  struct Case {
    const char* name;
    Json args;
    std::string want;
  } cases[] = {
      {"no identity", Json{{"note_id", "x"}}, "missing trusted conversation identity"},
      {"empty identity", Json{{"_convoq_conversation_id", ""}},
       "invalid trusted conversation identity"},
      {"not joined", Json{{"_convoq_conversation_id", "conv-new"}}, not_joined},
      {"another project",
       Json{{"_convoq_conversation_id", kConv}, {"_convoq_project_root", elsewhere.path()}},
       "this palvero gateway serves " + project_.path() + ", but your chat's workspace is " +
           elsewhere.path() +
           ": the client routed the call to another project's palvero server. Retry, or reload "
           "the window if it keeps happening"},
  };
  StartGateway();
  // Sent with Call rather than Forward, which would add an identity to the cases that need to lack
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = peer_.Call("convoq_read_note", c.args);
    // A refusal is a tool result marked as an error, not a protocol error, so its text reaches the
    // chat.
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(Text(r), c.want);
  }
  // The same folder in another spelling is this project.
  Json same = peer_.Call("convoq_read_note", {{"_convoq_conversation_id", kConv},
                                              {"_convoq_project_root", project_.path() + "/./"}});
  EXPECT_EQ(Text(same), "ok");
  EXPECT_EQ(remote_.calls().size(), 1u) << "only the accepted call reached the server";
}

TEST_F(GatewayTest, DriverHooksTakePart) {
  Bind(remote_.url());
  std::vector<std::string> seen;
  // The middleware records methods on the gateway's side while the test thread reads the list at
  // the end.
  std::mutex seen_mu;
  Options options;
  // Nobody has joined in this test, so looking up kConv finds no agent and the text says "none".
  options.Extension.Unjoined = [](const std::string& conv, const AgentLookup& lookup) {
    return "ask the chat to name itself (" + conv + ", " + lookup(kConv).value_or("none") + ")";
  };
  options.Extension.DecorateTool = [](mcpsdk::Tool t) {
    t.title = "decorated";
    return t;
  };
  options.Extension.Middleware = [&](AgentLookup) -> mcpsdk::Middleware {
    return [&](mcpsdk::MethodHandler next) -> mcpsdk::MethodHandler {
      // `next` is copied because this handler runs after the function that received it has
      // returned.
      return [&, next](const mcpsdk::RequestContextPtr& ctx, mcpsdk::MethodDone done) {
        {
          // The lock covers only the recording and is released before the rest of the chain runs.
          std::lock_guard lock(seen_mu);
          seen.push_back(ctx->method);
        }
        next(ctx, std::move(done));
      };
    };
  };
  options.CallerSource = [](const mcpsdk::ToolCall& call,
                            const Json& args) -> base::Result<Caller> {
    // TRY returns the hook's own error at once, so the client check runs only for a call with a
    // valid identity.
    Caller c = TRY(HookArgumentCaller(call, args));
    c.Client = call.context().client.name;  // the session's client information
    if (c.Client != "tester") return base::Error("the session's client is unknown");
    return c;
  };
  StartGateway(std::move(options));
  Json r = Forward("convoq_read_note", Json::object(), "conv-new");
  // The hook's text is added after the standard one and does not replace it. Getting this reply
  // also shows that the client name matched.
  EXPECT_EQ(Text(r),
            "this conversation has not joined an palvero workspace; call convoq_join first. ask "
            "the chat to name itself (conv-new, none)");
  Json listed = peer_.Result("tools/list");
  EXPECT_EQ(listed["tools"][0]["title"], "decorated");
  std::lock_guard lock(seen_mu);
  // Middleware sees notifications as well as requests, in the order the client sent them.
  EXPECT_EQ(seen, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                            "tools/list"}));
}

TEST_F(GatewayTest, LostSessionIsReconnectedAndTheCallSentOnce) {
  Bind(remote_.url());
  Join(kConv, "alice");
  StartGateway();
  // Without this wait, stopping the server could make the first connection fail instead of losing
  // an established session.
  WaitConnected();
  remote_.Stop();
  // Server away: the reconnection fails too.
  Json r = Forward("convoq_read_note");
  EXPECT_EQ(r["isError"], true);
  // Only the fixed parts around the transport's own wording are checked.
  EXPECT_NE(Text(r).find("call remote tool \"convoq_read_note\": "), std::string::npos);
  EXPECT_NE(Text(r).find("; reconnect failed: "), std::string::npos) << Text(r);

  // Back, without the old session: the call is sent again on a new session, once.
  remote_.Restart();
  r = Forward("convoq_read_note");
  EXPECT_EQ(Text(r), "ok");
  // The call made while the server was away never arrived, so just the retried one is recorded.
  EXPECT_EQ(remote_.calls().size(), 1u);
  EXPECT_EQ(remote_.sessions_started(), 2) << "one before the restart, one after";
  EXPECT_EQ(logs_.Count("gateway reconnected after tool failure tool=convoq_read_note"), 1u);
}

TEST_F(GatewayTest, CallThatMayHaveRunIsNotRepeated) {
  Bind(remote_.url());
  Join(kConv, "alice");
  // The server has received the call by the time it answers with something that is not JSON-RPC,
  // so the gateway cannot know whether the tool ran.
  remote_.SetOnCall([](const Json&) { return FakeRemote::Answer{.raw_body = "garbled"}; });
  StartGateway();
  WaitConnected();
  Json r = Forward("convoq_read_note");
  EXPECT_EQ(Text(r),
            "call remote tool \"convoq_read_note\": tools/call: the server's reply is not a "
            "JSON-RPC response; remote connection restored, retry the tool call");
  // The session is renewed, but repeating the call is left to the caller, since it could act
  // twice.
  EXPECT_EQ(remote_.calls().size(), 1u);
  EXPECT_EQ(remote_.sessions_started(), 2) << "reconnected";
}

TEST_F(GatewayTest, CancelledCallIsCancelledAtTheServer) {
  Bind(remote_.url());
  Join(kConv, "alice");
  // A parked call gets no answer, which keeps it open until it is cancelled.
  remote_.SetOnCall([](const Json&) { return FakeRemote::Answer{.park = true}; });
  StartGateway();
  // Send returns the request id without waiting for a reply; Call would block on the parked
  // answer.
  int id = peer_.Send("tools/call", {{"name", "convoq_read_note"},
                                     {"arguments", {{"_convoq_conversation_id", kConv}}}});
  // The cancellation must find the call already at the server, otherwise there would be nothing to
  // cancel there.
  ASSERT_TRUE(remote_.WaitFor([&] { return remote_.calls().size() == 1; }));
  peer_.Notify("notifications/cancelled", {{"requestId", id}, {"reason", "user stopped"}});
  auto cancelled = [&] {
    for (const auto& n : remote_.notifications()) {
      if (n["method"] == "notifications/cancelled") return true;
    }
    return false;
  };
  EXPECT_TRUE(remote_.WaitFor(cancelled));
  EXPECT_TRUE(remote_.WaitFor([&] { return remote_.abandoned() == 1; }));
  EXPECT_EQ(remote_.sessions_started(), 1) << "a cancelled call is no reason to reconnect";

  // A call under way when the gateway stops is cancelled too.
  peer_.Send("tools/call",
             {{"name", "convoq_read_note"}, {"arguments", {{"_convoq_conversation_id", kConv}}}});
  ASSERT_TRUE(remote_.WaitFor([&] { return remote_.calls().size() == 2; }));
  // Stops through the token with the client's pipe still open, so it is the stop itself that ends
  // the call.
  stop_.request_stop();
  EXPECT_TRUE(remote_.WaitFor([&] { return remote_.abandoned() == 2; }));
}

TEST_F(GatewayTest, BindingThatCannotBeReadStopsTheBuild) {
  ::palvero::testing::TempDir::WritePath(workspace::BindingPath(project_.path()),
                                         "server: \"http://h\"\nworkspace: \"main\"\nextra: x\n");
  // Built directly, since StartGateway asserts that the build succeeds.
  auto gw = NewGatewayWithOptions(
      {}, Options{.ProjectRoot = project_.path(), .ClientHome = home_.path()});
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().message(),
            "read workspace binding: workspace binding must contain only server and workspace");
  // A root of blanks counts as empty; the second case has a usable root so that the home check is
  // reached.
  struct Case {
    const char* root;
    const char* home;
    const char* want;
  } cases[] = {{" ", "/h", "project root is empty"}, {"/p", "", "client home is empty"}};
  for (const auto& c : cases) {
    auto r = NewGatewayWithOptions({}, Options{.ProjectRoot = c.root, .ClientHome = c.home});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace palvero::gateway
