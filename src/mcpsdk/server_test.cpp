/*
 * Tests the server from JSON-RPC text in to reply text out, without a real transport. A test
 * registers tools or middleware on a Server, opens a session on it, and passes parsed lines to the
 * session's Handle. Harness does this for calls that finish by themselves: it turns the reply
 * callback into a blocking wait and collects the notices the session sends. Calls that must stay
 * open use Parked instead, which holds the completion callback so that the test decides when, or
 * whether, the tool answers. Replies are often compared as whole strings, so member order and
 * omitted members are part of what is checked.
 */
#include "mcpsdk/server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace palvero::mcpsdk {
namespace {

using namespace std::chrono_literals;

// Arguments of the typed test tools. The record below makes note_id required and limit optional,
// so limit has an initial value for calls that leave it out.
struct IdArgs {
  std::string note_id;
  int64_t limit = 0;
};
struct IdOutput {
  std::string note_id;
  int64_t limit = 0;
};

// AddTool keeps a pointer to the record inside the tool's handler, so the record must outlive
// every server that uses it. Hence a function-local static that is allocated once and never
// deleted.
const Record<IdArgs>& IdArgsRecord() {
  static const auto* r = &(*new Record<IdArgs>())
                              .Field("note_id", &IdArgs::note_id, "the ULID of the note to read")
                              .Field("limit", &IdArgs::limit, "a number", kOptional);
  return *r;
}

// The empty descriptions matter to the listing test: a field with an empty description gets no
// "description" member in the schema.
const Record<IdOutput>& IdOutputRecord() {
  static const auto* r = &(*new Record<IdOutput>())
                              .Field("note_id", &IdOutput::note_id, "")
                              .Field("limit", &IdOutput::limit, "", kOptional);
  return *r;
}

// A session driven directly, with the replies and notices it produced.
class Harness {
 public:
  // The copied handle shares its state with the caller's, so tools a test adds to its own Server
  // after this still reach the session here.
  explicit Harness(Server server) : server_(std::move(server)) {
    // A non-null sink is what lets this session receive notices. It captures the harness, so the
    // harness must stay in place while the session can still be notified.
    session_ = server_.NewSession("s-1", [this](std::string m) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::move(m));
    });
  }

  // Sends one line; returns the reply (nullopt: none was given within the bound).
  std::optional<std::string> Send(const std::string& line, Incoming in = {}) {
    auto msg = ParseMessage(line);
    EXPECT_TRUE(msg) << line;
    if (!msg) return std::nullopt;
    // Shared with the reply callback, because a reply may arrive after the wait below has given up
    // and this function has returned. A promise also accepts one value only, so a second reply
    // would throw.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    // Read before the message is moved into Handle.
    bool request = msg->is_request();
    session_->Handle(std::move(*msg), std::move(in),
                     [promise](std::optional<std::string> r) { promise->set_value(std::move(r)); });
    // Notifications and responses never get a reply, so waiting for one would only use up the ten
    // seconds.
    if (!request) return std::nullopt;
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Parses the reply; JSON null stands for no reply, whether the call was cancelled, timed out or
  // was no request.
  Json Result(const std::string& line) {
    auto r = Send(line);
    if (!r) return nullptr;
    return Json::parse(*r);
  }

  // Opens the conversation with a fixed client, "tester" 1.2, which later checks look for in the
  // call context. The reply is dropped, so a test that depends on its content must send the
  // request itself.
  void Initialize(std::string_view version = "2025-06-18") {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"tester","version":"1.2"}}})");
  }

  // Returns a copy made under the lock, so a test can inspect it while the sink goes on appending.
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  Server& server() { return server_; }
  ServerSession& session() { return *session_; }

 private:
  Server server_;
  std::shared_ptr<ServerSession> session_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

// Builds a tools/call line. `args` is raw JSON and `extra` is pasted right after it, still inside
// "params", so a non-empty `extra` must start with a comma, as in ,"_meta":{...}. Nothing is
// escaped.
std::string Call(int id, std::string_view name, std::string_view args,
                 std::string_view extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(name) + R"(","arguments":)" +
         std::string(args) + std::string(extra) + "}}";
}

// A version the server knows is echoed back; for any other in the table, older or nonsense, it
// offers 2025-11-25 instead of failing. For example, 2024-11-05 is answered with 2025-11-25, and
// the session then reports the answered version, not the requested one.
TEST(Server, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string requested, answered;
  };
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2025-11-25", "2025-11-25"},
      {"2024-11-05", "2025-11-25"}, {"someday", "2025-11-25"},
  };
  for (const auto& c : cases) {
    // A new server and session for each case, so no negotiated version carries over to the next.
    Harness h(Server({"palvero-server", "0.1.0"}, {.instructions = "Use the tools."}));
    auto r =
        h.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
               c.requested + R"(","capabilities":{},"clientInfo":{"name":"c","version":"9"}}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.answered +
                      R"(","capabilities":{"tools":{"listChanged":true}},)"
                      R"("serverInfo":{"name":"palvero-server","version":"0.1.0"},)"
                      R"("instructions":"Use the tools."}})");
    EXPECT_EQ(h.session().protocol_version(), c.answered);
    EXPECT_EQ(h.session().client().name, "c");
  }
  // An initialize request without its parameters is refused as a protocol error and must leave the
  // session uninitialized.
  Harness h(Server({"s", "1"}));
  auto bad = h.Result(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(bad["error"]["code"], kInvalidParams);
  EXPECT_FALSE(h.session().initialized());
}

// A session lives long: of its initialize request it keeps a bounded client name and
// version, however much the client sent, cut at a character's edge.
TEST(Server, SessionKeepsABoundedClientIdentity) {
  Harness h(Server({"s", "1"}));
  const std::string name = "\xc3\xa9" + std::string(4 << 20, 'n');  // 4 MiB, after a 2-byte one
  const std::string big_caps = std::string(1 << 20, 'c');
  auto r = h.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{"x":")" +
      big_caps + R"("},"clientInfo":{"name":")" + name + R"(","version":")" +
      std::string(1000, '9') + R"("}}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(h.session().initialized());
  const Implementation client = h.session().client();
  // The limit counts bytes, not characters: 256 bytes are the 2-byte first letter and 254 times
  // 'n'. The version is cut at 64 bytes.
  EXPECT_EQ(client.name, name.substr(0, 256));
  EXPECT_EQ(client.version, std::string(64, '9'));
  // A cut that would fall inside a character falls before it.
  Harness odd(Server({"s", "1"}));
  // Two ASCII bytes put the 3-byte characters out of step with the limit. Of 256 bytes, 254 remain
  // after "ab", which hold 84 whole characters (252 bytes) and 2 bytes of the next.
  std::string euros = "ab";
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  ASSERT_TRUE(odd.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("clientInfo":{"name":")" +
      euros + R"(","version":"1"}}})"));
  // The partial character is dropped, so 2 + 84 * 3 = 254 bytes are kept, fewer than the limit of
  // 256.
  EXPECT_EQ(odd.session().client().name, euros.substr(0, 2 + 84 * 3));
}

TEST(Server, BasicMethods) {
  Harness h(Server({"s", "1"}));
  // A string id must come back as a string, quotes included.
  EXPECT_EQ(h.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(
      h.Send(R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: resources/list"}})");
  // An unknown tool is a protocol error, not a tool result flagged as an error: the call never got
  // as far as a handler.
  auto unknown = h.Result(Call(3, "nope", "{}"));
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_EQ(unknown["error"]["message"], "unknown tool \"nope\"");
  auto no_name = h.Result(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})");
  EXPECT_EQ(no_name["error"]["code"], kInvalidParams);
}

// Tools are added out of order on purpose, so the expected sequence can only come from sorting by
// name across page borders.
TEST(Server, ToolsAreListedByNameInPages) {
  Server server({"s", "1"}, {.page_size = 2});
  for (std::string name : {"delta", "alpha", "echo", "charlie", "bravo"}) {
    server.AddTool(Tool{.name = name, .description = "d " + name},
                   [](const ToolCall&, ToolDone done) { done(ToolResult::Text("x")); });
  }
  Harness h(server);
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    // The first request sends no cursor at all; later ones hand back the server's cursor
    // unchanged.
    Json params = cursor.empty() ? Json::object() : Json{{"cursor", cursor}};
    auto r = h.Result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" +
                      WriteJson(params) + "}");
    ASSERT_TRUE(r["result"]["tools"].is_array());
    EXPECT_LE(r["result"]["tools"].size(), 2u);
    for (const auto& t : r["result"]["tools"]) names.push_back(t["name"]);
    // The last page has no nextCursor, so the default empty string ends the loop. The page count
    // in the loop condition stops a server that keeps handing out cursors.
    cursor = r["result"].value("nextCursor", "");
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
  // Five tools at two a page make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);

  // A cursor the server did not issue is refused instead of restarting the list from the top.
  auto bad = h.Result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"zz"}})");
  EXPECT_EQ(bad["error"]["code"], kInvalidParams);
}

// Pins the exact listing of a typed tool. Both schemas come from the records: properties keep the
// order of the Field calls, optional fields stay out of "required", and additionalProperties is
// false.
TEST(Server, TypedToolListingBytes) {
  Server server({"s", "1"});
  AddSyncTool(server, Tool{.name = "read", .description = "Read one note."}, IdArgsRecord(),
              IdOutputRecord(),
              [](const ToolCall&, const IdArgs& a) -> base::Result<Output<IdOutput>> {
                return Output<IdOutput>{ToolResult::Text("ok"), {a.note_id, a.limit}};
              });
  Harness h(server);
  EXPECT_EQ(
      h.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read","description":"Read one note.",)"
      R"("inputSchema":{"type":"object","properties":{"note_id":{"type":"string","description":)"
      R"("the ULID of the note to read"},"limit":{"type":"integer","description":"a number"}},)"
      R"("required":["note_id"],"additionalProperties":false},)"
      R"("outputSchema":{"type":"object","properties":{"note_id":{"type":"string"},"limit":)"
      R"({"type":"integer"}},"required":["note_id"],"additionalProperties":false}}]}})");
}

// Separates the ways a call can end. A returned error and arguments that do not decode both become
// results with isError, while an exception from the handler becomes a protocol error.
TEST(Server, ToolCallResults) {
  Server server({"s", "1"});
  int runs = 0;
  AddSyncTool(
      server, Tool{.name = "read"}, IdArgsRecord(), IdOutputRecord(),
      [&](const ToolCall&, const IdArgs& a) -> base::Result<Output<IdOutput>> {
        ++runs;
        if (a.note_id == "missing") return base::Error("record not found");
        return Output<IdOutput>{ToolResult::Text("read " + a.note_id), {a.note_id, a.limit}};
      });
  // Throws without calling its completion callback, so a reply can only come from the server
  // catching the exception.
  server.AddTool(Tool{.name = "throws"},
                 [](const ToolCall&, ToolDone) { throw std::runtime_error("boom"); });
  Harness h(server);

  struct Case {
    std::string args;
    std::string want;  // the whole result member
    int runs;          // handler runs after this case
  };
  // `runs` is cumulative: it goes 1, 2 and then stays at 2, which shows that the three rejected
  // argument sets never reach the handler. The first limit is 2^53 + 1, which a double cannot
  // hold, so it would come back changed if numbers passed through floating point.
  const Case cases[] = {
      {R"({"note_id":"01A","limit":9007199254740993})",
       R"({"content":[{"type":"text","text":"read 01A"}],)"
       R"("structuredContent":{"note_id":"01A","limit":9007199254740993}})",
       1},
      {R"({"note_id":"missing"})",
       R"({"content":[{"type":"text","text":"record not found"}],"isError":true})", 2},
      {R"({})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": missing required property \"note_id\""}],"isError":true})",
       2},
      {R"({"note_id":"01A","author":"mallory"})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": unexpected property \"author\""}],"isError":true})",
       2},
      {R"({"note_id":7})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": property \"note_id\": expected string, got integer"}],"isError":true})",
       2},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = h.Result(Call(++id, "read", c.args));
    EXPECT_EQ(WriteJson(r["result"]), c.want);
    EXPECT_EQ(runs, c.runs);
  }
  // A call without "arguments" is a call with none.
  auto none =
      h.Result(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read"}})");
  // Missing "arguments" counts as an empty object, so the required note_id is reported missing and
  // the handler does not run.
  EXPECT_EQ(none["result"]["isError"], true);
  EXPECT_EQ(runs, 2);

  auto thrown = h.Result(Call(4, "throws", "{}"));
  EXPECT_EQ(thrown["error"]["code"], kInternalError);
}

// Checks that what is known from the message, the initialize request and the transport all reaches
// the handler through one ToolCall. The argument is 2^64 - 1, the largest unsigned 64-bit value,
// and must survive unchanged.
TEST(Server, HandlersSeeTheCallContext) {
  Server server({"s", "1"});
  // Holds a copy of the call, which the test reads after the handler has returned.
  std::promise<ToolCall> seen;
  server.AddTool(Tool{.name = "who"}, [&](const ToolCall& call, ToolDone done) {
    seen.set_value(call);
    done(ToolResult::Text("ok"));
  });
  Harness h(server);
  h.Initialize();
  Incoming in;
  in.http_values["via"] = "tailnet";
  h.Send(Call(1, "who", R"({"n":18446744073709551615})",
              R"(,"_meta":{"com.palvero/agent":"ann","com.palvero/workspace":"ws"})"),
         in);
  ToolCall call = seen.get_future().get();
  EXPECT_EQ(call.name(), "who");
  EXPECT_EQ(call.meta()["com.palvero/agent"], "ann");
  EXPECT_EQ(WriteJson(call.arguments()), R"({"n":18446744073709551615})");
  EXPECT_EQ(call.session_id(), "s-1");
  EXPECT_EQ(call.context().client.name, "tester");
  EXPECT_EQ(call.context().client.version, "1.2");
  EXPECT_EQ(call.context().protocol_version, "2025-06-18");
  EXPECT_EQ(call.context().http_values.at("via"), "tailnet");
}

// Records the way in and the way out of two nested middlewares. The one added last is outermost,
// so a ping gives outer in, inner in, inner out, outer out.
TEST(Server, MiddlewareWrapsEveryMessage) {
  Server server({"s", "1"});
  server.AddTool(Tool{.name = "fail"},
                 [](const ToolCall&, ToolDone done) { done(base::Error("store says no")); });
  std::mutex mu;
  std::vector<std::string> log;
  auto recorder = [&](std::string tag) {
    return [&, tag](MethodHandler next) -> MethodHandler {
      return [&, tag, next](const RequestContextPtr& ctx, MethodDone done) {
        {
          // The lock must end before next is called. A handler may complete at once on the same
          // thread, and the completion callback below locks the same non-recursive mutex.
          std::lock_guard lock(mu);
          log.push_back(tag + " in " + ctx->method);
        }
        // Captures the context and `done` by value, since the result may arrive after this handler
        // has returned.
        next(ctx, [&, tag, ctx, done](MethodResult r) {
          // A failing tool is still a successful method result here, so middleware must look for
          // isError to notice it. Only protocol errors arrive as the error side.
          std::string outcome = r ? (r->contains("isError") ? "tool error" : "ok")
                                  : "error " + std::to_string(r.error().code);
          {
            // Released before `done`, because that runs the outer middleware's callback, which
            // takes the same mutex.
            std::lock_guard lock(mu);
            log.push_back(tag + " out " + ctx->method + " " + outcome);
          }
          done(std::move(r));
        });
      };
    };
  };
  server.AddMiddleware(recorder("inner"));
  server.AddMiddleware(recorder("outer"));
  Harness h(server);
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  h.Send(Call(2, "fail", "{}"));
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"bogus"})");
  // Send does not wait for a notification, so the log check below relies on Handle having finished
  // it before returning.
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "outer in ping", "inner in ping", "inner out ping ok", "outer out ping ok",
                     "outer in tools/call", "inner in tools/call",
                     "inner out tools/call tool error", "outer out tools/call tool error",
                     "outer in bogus", "inner in bogus", "inner out bogus error -32601",
                     "outer out bogus error -32601", "outer in notifications/initialized",
                     "inner in notifications/initialized", "inner out notifications/initialized ok",
                     "outer out notifications/initialized ok"}));
}

// An asynchronous tool that finishes only when told to, or stops when its token does.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ToolDone> done;
  // Declared after mu and cv so that it is destroyed before them: its destructor unregisters the
  // callback, and waits if it is running on another thread, while both still exist.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  bool stopped = false;

  // The handler captures this object, so Parked must outlive any call to the tool. It returns
  // without answering, which leaves the request in flight until a test uses `done`.
  void Install(Server& server) {
    server.AddTool(Tool{.name = "park"}, [this](const ToolCall& call, ToolDone d) {
      std::lock_guard lock(mu);
      done = std::move(d);
      on_stop.emplace(call.stop(), std::function<void()>([this] {
                        std::lock_guard l(mu);
                        stopped = true;
                        cv.notify_all();
                      }));
      cv.notify_all();
    });
  }
  // Waits until the handler has stored its callback. Tests call this before cancelling or closing,
  // so that they act on a call that is really under way.
  bool WaitParked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done.has_value(); });
  }
  bool WaitStopped() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return stopped; });
  }
};

TEST(Server, CancelledCallStopsAndIsNeverAnswered) {
  Server server({"s", "1"});
  Parked parked;
  parked.Install(server);
  auto session = server.NewSession("s", nullptr);
  std::promise<std::optional<std::string>> reply;
  // Goes to the session directly, since Harness::Send would block waiting for an answer that this
  // test withholds.
  session->Handle(*ParseMessage(Call(5, "park", "{}")), {},
                  [&](std::optional<std::string> r) { reply.set_value(std::move(r)); });
  ASSERT_TRUE(parked.WaitParked());
  EXPECT_EQ(session->in_flight(), 1u);
  // Another request id changes nothing.
  session->Handle(
      *ParseMessage(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})"),
      {}, nullptr);
  EXPECT_EQ(session->in_flight(), 1u);
  session->Handle(
      *ParseMessage(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"user"}})"),
      {}, nullptr);
  EXPECT_TRUE(parked.WaitStopped());
  // Cancelling settles the request at once with nullopt, before the tool has answered, and takes
  // it out of the in-flight count. The late answer below must not reach the callback, whose
  // promise is already set.
  EXPECT_EQ(reply.get_future().get(), std::nullopt);
  EXPECT_EQ(session->in_flight(), 0u);
  (*parked.done)(ToolResult::Text("too late"));  // dropped
}

// Contrasts two ways of stopping a call. Both trigger the handler's stop token, but a lost
// transport leaves the request open for the handler to answer, while Close settles it with
// nullopt.
TEST(Server, TransportGoneOrSessionClosedStopsCalls) {
  Server server({"s", "1"});
  {
    Parked parked;
    parked.Install(server);
    auto session = server.NewSession("a", nullptr);
    std::stop_source transport;
    std::promise<std::optional<std::string>> reply;
    session->Handle(*ParseMessage(Call(1, "park", "{}")), {transport.get_token(), {}},
                    [&](std::optional<std::string> r) { reply.set_value(std::move(r)); });
    ASSERT_TRUE(parked.WaitParked());
    transport.request_stop();
    EXPECT_TRUE(parked.WaitStopped());
    // The handler still answers; the session passes that on.
    (*parked.done)(ToolResult::Text("stopped early"));
    auto text = reply.get_future().get();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("stopped early"), std::string::npos);
  }
  {
    Parked parked;
    // Replaces the handler of the same name left by the block above, which pointed to a Parked
    // that no longer exists.
    parked.Install(server);
    auto session = server.NewSession("b", nullptr);
    std::promise<std::optional<std::string>> reply;
    session->Handle(*ParseMessage(Call(1, "park", "{}")), {},
                    [&](std::optional<std::string> r) { reply.set_value(std::move(r)); });
    ASSERT_TRUE(parked.WaitParked());
    session->Close();
    EXPECT_TRUE(parked.WaitStopped());
    EXPECT_EQ(reply.get_future().get(), std::nullopt);
    std::optional<std::string> after;
    session->Handle(*ParseMessage(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), {},
                    [&](std::optional<std::string> r) { after = std::move(r); });
    // Read without waiting, so a closed session must refuse a new request before Handle returns.
    // The refusal is a real reply with text, unlike the nullopt given to calls that were open at
    // the time of Close.
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("session closed"), std::string::npos);
  }
}

// Only changes made after initialize are announced. Adding a and b gives two notices, and removing
// both gives one more despite the unknown name. Removing a again changes nothing and sends
// nothing, so the total is three and only "early" remains.
TEST(Server, ToolListChangesReachInitializedSessions) {
  Server server({"s", "1"});
  Harness h(server);
  auto noop = [](const ToolCall&, ToolDone done) { done(ToolResult::Text("")); };
  server.AddTool(Tool{.name = "early"}, noop);
  EXPECT_TRUE(h.notices().empty());  // nobody asked to talk yet
  h.Initialize();
  server.AddTool(Tool{.name = "a"}, noop);
  server.AddTool(Tool{.name = "b"}, noop);
  EXPECT_EQ(h.notices().size(), 2u);
  EXPECT_TRUE(server.RemoveTools({"a", "b", "never-there"}));
  EXPECT_FALSE(server.RemoveTools({"a"}));
  auto notices = h.notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices.back(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(server.Tools().size(), 1u);
}

// A batch that replaces one tool and adds another counts as a single change, and an empty batch as
// none: one notice for the first AddTool plus one for the batch makes two.
TEST(Server, AddingSeveralToolsIsOneChange) {
  Server server({"s", "1"});
  Harness h(server);
  h.Initialize();
  auto answer = [](std::string text) {
    return [text](const ToolCall&, ToolDone done) { done(ToolResult::Text(text)); };
  };
  server.AddTool(Tool{.name = "a", .description = "first"}, answer("old a"));
  std::vector<std::pair<Tool, ToolHandler>> batch;
  batch.emplace_back(Tool{.name = "a", .description = "second"}, answer("new a"));
  batch.emplace_back(Tool{.name = "b"}, answer("b"));
  server.AddTools(std::move(batch));
  server.AddTools({});
  EXPECT_EQ(h.notices().size(), 2u);  // one for the single add, one for the batch
  auto tools = server.Tools();
  ASSERT_EQ(tools.size(), 2u);
  // Tools are sorted by name, so index 0 is "a", now with the description from the batch.
  EXPECT_EQ(tools[0].description, "second");
  // The replaced tool answers with its new handler.
  Json r = h.Result(Call(1, "a", "{}"));
  EXPECT_EQ(r["result"]["content"][0]["text"], "new a");
}

}  // namespace
}  // namespace palvero::mcpsdk
