#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "mcpsdk/client.h"
#include "mcpsdk/http_server.h"

namespace palvero::mcpsdk {
namespace {

using namespace std::chrono_literals;

// A tool call parked until its stop token stops; the state outlives the servers.
struct Parking {
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;
  int stopped = 0;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> waits;

  void Install(Server& server) {
    server.AddTool(Tool{.name = "park"}, [this](const ToolCall& call, ToolDone done) {
      std::lock_guard lock(mu);
      ++parked;
      waits.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          call.stop(), std::function<void()>([this, done] {
            {
              std::lock_guard l(mu);
              ++stopped;
              cv.notify_all();
            }
            done(ToolResult::Text("stopped"));
          })));
      cv.notify_all();
    });
  }
  bool WaitParked(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return parked >= n; });
  }
  bool WaitStopped(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return stopped >= n; });
  }
};

struct EchoArgs {
  std::string text;
  int64_t n = 0;
};

const Record<EchoArgs>& EchoRecord() {
  static const auto* r = &(*new Record<EchoArgs>())
                              .Field("text", &EchoArgs::text, "what to say")
                              .Field("n", &EchoArgs::n, "a number", kOptional);
  return *r;
}

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(HttpServerOptions options) {
    options.on_session_start = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      started_.push_back(id);
    };
    options.on_session_end = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      ended_.push_back(id);
    };
    mcp_ = std::make_unique<HttpServer>(server_, std::move(options));
    auto handler = mcp_->AsHandler();
    http_ = std::make_unique<httpd::Server>([handler](const httpd::ExchangePtr& ex) {
      ex->request().values["via"] = "loopback";  // what an origin wrapper would attach
      handler(ex);
    });
    auto addr = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    http_->Start();
    endpoint_ = "http://" + *addr + "/mcp";
  }

  void TearDown() override {
    if (http_) {
      http_->CancelRequests();
      (void)http_->Shutdown(5s);
    }
  }

  base::Result<std::unique_ptr<Client>> Connect() {
    return Client::Connect({.client_info = {"palvero-gateway", "v0.1.0"}, .endpoint = endpoint_});
  }

  // A raw POST of one message.
  base::Result<httpc::Response> Post(
      const std::string& body, const std::string& session = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpc::Request req{.method = "POST", .url = endpoint_, .body = body};
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    if (!session.empty()) req.header.Set(kSessionHeader, session);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    return raw_.Do(req);
  }

  std::string NewSession() {
    auto resp = Post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    return resp->header.Get(kSessionHeader);
  }

  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  Server server_{Implementation{"palvero-server", "0.1.0"},
                 ServerOptions{.instructions = "Coordinate here.", .page_size = 2}};
  Parking parking_;
  std::mutex mu_;
  std::vector<std::string> started_, ended_;
  std::unique_ptr<HttpServer> mcp_;
  std::unique_ptr<httpd::Server> http_;
  std::string endpoint_;
  httpc::Client raw_;
};

TEST_F(HttpFixture, ClientSessionFromStartToEnd) {
  AddSyncTool(server_, Tool{.name = "echo", .description = "Say it back."}, EchoRecord(),
              [](const ToolCall& call, const EchoArgs& a) -> base::Result<ToolResult> {
                return ToolResult::Text(
                    a.text + " " + std::to_string(a.n) + " " + call.meta().value("who", "") + " " +
                    call.context().http_values.at("via") + " " + call.context().client.name);
              });
  for (std::string name : {"t3", "t1", "t4", "t2"}) {
    server_.AddTool(Tool{.name = name},
                    [](const ToolCall&, ToolDone done) { done(ToolResult::Text("")); });
  }
  auto client = Connect();
  ASSERT_TRUE(client) << client.error().message();
  Client& c = **client;
  EXPECT_EQ(c.server().protocol_version, "2025-06-18");
  EXPECT_EQ(c.server().server_info.name, "palvero-server");
  EXPECT_EQ(c.server().instructions, "Coordinate here.");
  EXPECT_FALSE(c.session_id().empty());
  EXPECT_EQ(started(), std::vector<std::string>{c.session_id()});
  EXPECT_TRUE(c.Ping());

  // Three pages of two, by name.
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    auto page = c.ListTools(cursor);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& t : page->tools) names.push_back(t.name);
    cursor = page->next_cursor;
  } while (!cursor.empty() && ++pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "t1", "t2", "t3", "t4"}));

  auto r = c.CallTool("echo", Json::parse(R"({"text":"hi","n":9007199254740993})"),
                      Json{{"who", "ann"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->Texts(),
            std::vector<std::string>{"hi 9007199254740993 ann loopback palvero-gateway"});

  auto bad = c.CallTool("echo", Json::object(), nullptr);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->is_error);
  EXPECT_EQ(bad->Texts(), std::vector<std::string>{
                              "validating \"arguments\": missing required property \"text\""});

  auto unknown = c.CallTool("nope", Json::object(), nullptr);
  ASSERT_FALSE(unknown);
  const auto* rpc = base::As<JsonRpcError>(unknown.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->error.code, kInvalidParams);
  EXPECT_EQ(unknown.error().message(), "tools/call: JSON-RPC error -32602: unknown tool \"nope\"");

  std::string id = c.session_id();
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(ended(), std::vector<std::string>{id});
  EXPECT_EQ(mcp_->session_count(), 0u);

  // The session is gone: its identifier now answers 404.
  auto gone = Post(R"({"jsonrpc":"2.0","id":5,"method":"ping"})", id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(HttpFixture, TransportStatuses) {
  const std::string session = NewSession();
  ASSERT_FALSE(session.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string session;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body_has;  // expected part of the reply body
  };
  const Case cases[] = {
      {"ping", "POST", ping, session, {}, 200, R"("result":{})"},
      {"no session", "POST", ping, "", {}, 400, "Mcp-Session-Id"},
      {"unknown session", "POST", ping, "f00d", {}, 404, "session not found"},
      {"notification",
       "POST",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       session,
       {},
       202,
       ""},
      {"response", "POST", R"({"jsonrpc":"2.0","id":99,"result":{}})", session, {}, 202, ""},
      {"not json", "POST", "{nope", session, {}, 400, "-32700"},
      {"batch", "POST", "[" + ping + "]", session, {}, 400, "-32600"},
      {"protocol version",
       "POST",
       ping,
       session,
       {{"MCP-Protocol-Version", "1999-01-01"}},
       400,
       "unsupported protocol version"},
      {"known protocol version",
       "POST",
       ping,
       session,
       {{"MCP-Protocol-Version", "2025-03-26"}},
       200,
       R"("result":{})"},
      {"foreign origin", "POST", ping, session, {{"Origin", "http://evil.example"}}, 403, "origin"},
      {"loopback origin",
       "POST",
       ping,
       session,
       {{"Origin", "http://localhost:3000"}},
       200,
       R"("result":{})"},
      {"loopback v6 origin",
       "POST",
       ping,
       session,
       {{"Origin", "http://[::1]:3000"}},
       200,
       R"("result":{})"},
      {"origin named like loopback",
       "POST",
       ping,
       session,
       {{"Origin", "http://127.0.0.1.evil.example"}},
       403,
       "origin"},
      {"get", "GET", "", session, {}, 405, ""},
      {"put", "PUT", "x", session, {}, 405, ""},
      {"delete without session", "DELETE", "", "", {}, 400, ""},
      {"delete unknown", "DELETE", "", "f00d", {}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Request req{.method = c.method, .url = endpoint_, .body = c.body};
    req.header.Set("Content-Type", "application/json");
    if (!c.session.empty()) req.header.Set(kSessionHeader, c.session);
    for (const auto& [k, v] : c.headers) req.header.Set(k, v);
    auto resp = raw_.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_NE(resp->body.find(c.body_has), std::string::npos) << resp->body;
    if (c.status == 202) {
      EXPECT_EQ(resp->body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(resp->header.Get("Allow"), "POST, DELETE");
    }
  }

  // An initialize that fails leaves no session behind.
  size_t before = mcp_->session_count();
  auto failed = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("-32602"), std::string::npos);
  EXPECT_FALSE(failed->header.Has(kSessionHeader));
  EXPECT_EQ(mcp_->session_count(), before);

  // DELETE ends a live session once.
  httpc::Request del{.method = "DELETE", .url = endpoint_};
  del.header.Set(kSessionHeader, session);
  auto deleted = raw_.Do(del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  auto again = raw_.Do(del);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(ended().size(), started().size());  // every started session ended
}

TEST_F(HttpFixture, DeferredCallCancelledByNotification) {
  parking_.Install(server_);
  const std::string session = NewSession();
  auto call = std::async(std::launch::async, [&] {
    return Post(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"park"}})",
                session);
  });
  ASSERT_TRUE(parking_.WaitParked(1));
  auto cancel = Post(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"enough"}})",
      session);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 202);
  EXPECT_TRUE(parking_.WaitStopped(1));
  auto resp = call.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 202);  // the cancelled call gets no response
  EXPECT_EQ(resp->body, "");
}

TEST_F(HttpFixture, ClientStopTokenCancelsTheCall) {
  parking_.Install(server_);
  auto client = Connect();
  ASSERT_TRUE(client) << client.error().message();
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return (*client)->CallTool("park", Json::object(), nullptr, stop.get_token());
  });
  ASSERT_TRUE(parking_.WaitParked(1));
  stop.request_stop();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), httpc::kErrCanceled)) << r.error().message();
  // The server heard of it: the handler's token stopped.
  EXPECT_TRUE(parking_.WaitStopped(1));
  // The session goes on.
  EXPECT_TRUE((*client)->Ping());
}

TEST_F(HttpFixture, EndingASessionStopsItsCalls) {
  parking_.Install(server_);
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string session = (*client)->session_id();
  auto call = std::async(std::launch::async, [&] {
    return Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"park"}})",
                session);
  });
  ASSERT_TRUE(parking_.WaitParked(1));
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE(parking_.WaitStopped(1));
  auto resp = call.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(ended(), std::vector<std::string>{session});
  auto after = (*client)->Ping();
  EXPECT_FALSE(after);
}

TEST_F(HttpFixture, StatusErrorsAreTyped) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // The server forgets every session (a restart, say).
  mcp_->CloseAll();
  auto r = (*client)->Ping();
  ASSERT_FALSE(r);
  const auto* status = base::As<HttpStatusError>(r.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(r.error().message(), "ping: POST " + endpoint_ + ": 404 Not Found: session not found");
}

TEST(HttpIdle, IdleSessionsExpire) {
  Server server({"s", "1"});
  std::vector<std::string> ended;
  std::mutex mu;
  HttpServer mcp(server, {.on_session_end =
                              [&](const std::string& id) {
                                std::lock_guard lock(mu);
                                ended.push_back(id);
                              },
                          // Long beside a request's round trip, even under the thread
                          // checker on a busy machine: only the first session idles.
                          .session_idle_timeout = 300ms});
  httpd::Server http(mcp.AsHandler());
  auto addr = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  http.Start();
  auto client = Client::Connect({.client_info = {"c", "1"}, .endpoint = "http://" + *addr + "/"});
  ASSERT_TRUE(client) << client.error().message();
  std::this_thread::sleep_for(1s);  // well past the idle limit
  auto other = Client::Connect({.client_info = {"c", "1"}, .endpoint = "http://" + *addr + "/"});
  ASSERT_TRUE(other);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, std::vector<std::string>{(*client)->session_id()});
  }
  EXPECT_FALSE((*client)->Ping());
  EXPECT_TRUE((*other)->Ping());
  http.CancelRequests();
  (void)http.Shutdown(5s);
}

// Past the cap of live sessions a new one ends the session idle the longest; a session with a
// call in flight is never ended for it, and when every session has one the new one is
// refused 503. The client of an ended session gets 404 and may start again.
TEST(HttpCap, SessionsPastTheCapEndTheIdlest) {
  Server server({"s", "1"});
  Parking parking;
  parking.Install(server);
  std::vector<std::string> ended;
  std::mutex mu;
  HttpServer mcp(server, {.on_session_end =
                              [&](const std::string& id) {
                                std::lock_guard lock(mu);
                                ended.push_back(id);
                              },
                          .max_sessions = 3});
  httpd::Server http(mcp.AsHandler());
  auto addr = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  http.Start();
  const std::string endpoint = "http://" + *addr + "/";
  auto connect = [&] { return Client::Connect({.client_info = {"c", "1"}, .endpoint = endpoint}); };
  auto busy = connect();
  auto idlest = connect();
  auto idle = connect();
  ASSERT_TRUE(busy && idlest && idle);
  ASSERT_TRUE((*idle)->Ping());  // the latest to be active of the idle ones
  // The first session is busy with a call.
  std::thread call([&] { (void)(*busy)->CallTool("park", Json::object(), nullptr); });
  ASSERT_TRUE(parking.WaitParked(1));

  auto fourth = connect();
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(mcp.session_count(), 3u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, std::vector<std::string>{(*idlest)->session_id()});
  }
  EXPECT_FALSE((*idlest)->Ping());
  EXPECT_TRUE((*idle)->Ping());
  EXPECT_TRUE((*fourth)->Ping());

  // Every session busy: no room is made, the new session is refused.
  std::thread call2([&] { (void)(*idle)->CallTool("park", Json::object(), nullptr); });
  std::thread call3([&] { (void)(*fourth)->CallTool("park", Json::object(), nullptr); });
  ASSERT_TRUE(parking.WaitParked(3));
  httpc::Client raw;
  httpc::Request init{.method = "POST",
                      .url = endpoint,
                      .body = R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                              R"("params":{"protocolVersion":"2025-06-18"}})"};
  init.header.Set("Content-Type", "application/json");
  init.header.Set("Accept", "application/json, text/event-stream");
  auto refused = raw.Do(init);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(mcp.session_count(), 3u);

  http.CancelRequests();
  (void)http.Shutdown(5s);
  call.join();
  call2.join();
  call3.join();
}

// A server that answers over an event stream, asks the client a ping first and keeps the
// stream open after the response.
TEST(HttpSse, ClientReadsEventStreamReplies) {
  std::mutex mu;
  std::vector<std::string> client_answers;
  std::vector<httpd::ExchangePtr> open_streams;
  httpd::Server http([&](const httpd::ExchangePtr& ex) {
    auto msg = ParseMessage(ex->request().body);
    if (!msg || !msg->is_request()) {
      if (msg && msg->is_response()) {
        std::lock_guard lock(mu);
        client_answers.push_back(ex->request().body);
      }
      ex->WriteHeader(202);
      return;
    }
    Json result = Json::object();
    if (msg->method == "initialize") {
      result = Json{{"protocolVersion", "2025-03-26"},
                    {"capabilities", Json::object()},
                    {"serverInfo", {{"name", "sse-server"}, {"version", "2"}}}};
      ex->header().Set(kSessionHeader, "sse-session");
    } else if (msg->method == "tools/call") {
      result = ToolResult::Text("streamed").ToJson();
    }
    httpd::SseStream sse(ex);
    sse.Send("message", EncodeRequest("srv-1", "ping", nullptr));
    sse.Send("message", EncodeNotification("notifications/message", Json{{"level", "info"}}));
    sse.Comment("keep-alive");
    sse.Send("message", EncodeResult(msg->id, result));
    ex->Defer();  // left open: the client must not wait for the end
    std::lock_guard lock(mu);
    open_streams.push_back(ex);
  });
  auto addr = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  http.Start();
  auto client = Client::Connect({.client_info = {"c", "1"}, .endpoint = "http://" + *addr + "/"});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->server().server_info.name, "sse-server");
  EXPECT_EQ((*client)->session_id(), "sse-session");
  auto r = (*client)->CallTool("x", Json::object(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Texts(), std::vector<std::string>{"streamed"});
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(client_answers.empty());
    EXPECT_EQ(client_answers.front(), R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
    for (const auto& ex : open_streams) ex->Finish();
  }
  http.CancelRequests();
  (void)http.Shutdown(5s);
}

}  // namespace
}  // namespace palvero::mcpsdk
