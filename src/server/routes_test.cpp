/*
 * Checks the routing table, the JSON reply helpers and the request log by the exact status,
 * headers and bytes they produce. The tests before the last call the code directly with a
 * TestExchange and read the reply from its fields as soon as the call returns, so no socket is
 * involved. The fixture puts a router on a store in a temporary directory, with mcp and admin
 * handlers that note their name in reached_, which tells a request handed on from one the router
 * answered itself. The last test runs a real httpd::Server over loopback, because it needs handler
 * threads and a reply finished after its handler has returned.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/test_exchange.h"
#include "logging/logging.h"
#include "server/server.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace palvero::server {
namespace {

using httpd::TestExchange;

// Spelled out here instead of taken from routes.h, so changing a constant there fails these tests.
// The bodies end in a line feed because writeJSON adds one.
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kNotFound = "{\"error\":\"not found\"}\n";
constexpr std::string_view kMethodNotAllowed = "{\"error\":\"method not allowed\"}\n";
constexpr std::string_view kInvalidWorkspace = "{\"error\":\"invalid workspace\"}\n";

std::shared_ptr<TestExchange> Exchange(std::string method, std::string path) {
  auto ex = TestExchange::Make(std::move(method));
  // The copy has to come before the next line, which moves path away. Both fields get the same
  // text, so nothing is percent-decoded in tests built on this.
  ex->req.raw_path = path;
  ex->req.path = std::move(path);
  ex->req.remote_addr = "127.0.0.1:5000";
  return ex;
}

// The router with recorders for the endpoints that other files answer.
class RouterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the bodies can use router_ without
  // checking it.
  void SetUp() override {
    auto store = store::NewStore(dir_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    router_ = std::make_unique<Router>(
        *store_,
        [this](const httpd::ExchangePtr& ex) {
          reached_ = "mcp";
          ex->Finish();
        },
        [this](const httpd::ExchangePtr& ex) {
          reached_ = "admin";
          ex->Finish();
        });
  }

  // Clears reached_ first, so a name noted by the previous request cannot pass for this one's.
  std::shared_ptr<TestExchange> Serve(std::string method, std::string path) {
    reached_.clear();
    auto ex = Exchange(std::move(method), std::move(path));
    router_->ServeHTTP(ex);
    return ex;
  }

  // Members are destroyed in reverse order: the router goes before the store it refers to, and the
  // store before its directory.
  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Router> router_;
  std::string reached_;
};

// The cases also fix the order of the checks. A path of the wrong shape is 404 whatever its name:
// "/workspaces/Main" has no piece after the workspace. Next comes the name, so "Main/unknown" is
// 400 while "main/unknown" is 404. The method is looked at once the route is known, giving 405.
TEST_F(RouterTest, AnswersWhatTheRouterDecides) {
  struct Case {
    std::string method, path;
    int status;
    std::string_view body;
    std::string allow;  // expected "Allow" header, for 405
  } cases[] = {
      {"GET", "/health", 200, "{\"status\":\"ok\"}\n", ""},
      {"HEAD", "/health", 405, kMethodNotAllowed, "GET"},
      {"POST", "/health", 405, kMethodNotAllowed, "GET"},
      {"get", "/health", 405, kMethodNotAllowed, "GET"},  // methods are compared exactly
      {"GET", "/health/", 404, kNotFound, ""},
      {"GET", "/", 404, kNotFound, ""},
      {"GET", "*", 404, kNotFound, ""},
      {"GET", "/mcp/", 404, kNotFound, ""},
      {"GET", "/adminx", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/Main", 404, kNotFound, ""},  // one piece: not a route at all
      {"GET", "/api/v1/workspaces//snapshot", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/snapshot/", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/unknown", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/agents", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/agents/a/events/x", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/agents/a/other", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/files/other", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/files/content/x", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/uploads/u/other", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/main/uploads/u/complete/x", 404, kNotFound, ""},
      {"GET", "/api/v1/workspaces/Main/snapshot", 400, kInvalidWorkspace, ""},
      {"POST", "/api/v1/workspaces/Main/agents/a", 400, kInvalidWorkspace, ""},
      {"GET", "/api/v1/workspaces/Main/unknown", 400, kInvalidWorkspace, ""},
      {"GET", "/api/v1/workspaces/-x/roster", 400, kInvalidWorkspace, ""},
      {"GET", "/api/v1/workspaces/" + std::string(33, 'a') + "/roster", 400, kInvalidWorkspace, ""},
      {"POST", "/api/v1/workspaces/main/snapshot", 405, kMethodNotAllowed, "GET"},
      {"HEAD", "/api/v1/workspaces/main/snapshot-id", 405, kMethodNotAllowed, "GET"},
      {"DELETE", "/api/v1/workspaces/main/roster", 405, kMethodNotAllowed, "GET"},
      {"POST", "/api/v1/workspaces/main/agents/a/events", 405, kMethodNotAllowed, "GET"},
      {"PUT", "/api/v1/workspaces/main/agents/a", 405, kMethodNotAllowed, "POST, DELETE"},
      {"GET", "/api/v1/workspaces/main/agents/a", 405, kMethodNotAllowed, "POST, DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto ex = Serve(c.method, c.path);
    EXPECT_TRUE(ex->done);
    // Neither recorder ran. This matters for the near misses "/mcp/" and "/adminx", which must not
    // count as "/mcp" or "/admin".
    EXPECT_EQ(reached_, "");
    EXPECT_EQ(ex->code, c.status);
    EXPECT_EQ(ex->body, c.body);
    EXPECT_EQ(ex->sent.Get("Content-Type"), kJSON);
    // Compared in every case, so a 404 or 400 that carried an Allow header would fail too.
    EXPECT_EQ(ex->sent.Get("Allow"), c.allow);
  }
}

// The methods vary on purpose: the router passes these paths on without judging the method, which
// is left to the endpoint.
TEST_F(RouterTest, HandsTheEndpointsOfOtherFilesTheirRequests) {
  struct Case {
    std::string method, path, reached;
  } cases[] = {
      {"POST", "/mcp", "mcp"},          {"GET", "/mcp", "mcp"},
      {"DELETE", "/mcp", "mcp"},        {"GET", "/admin", "admin"},
      {"POST", "/admin/", "admin"},     {"GET", "/admin/workspaces/main", "admin"},
      {"GET", "/favicon.ico", "admin"},
  };
  for (const auto& c : cases) {
    Serve(c.method, c.path);
    EXPECT_EQ(reached_, c.reached) << c.method << " " << c.path;
  }
}

TEST(WriteJSON, ExactBytes) {
  auto ex = TestExchange::Make();
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = "<b>&\u2028";
  v["a"] = 1;
  writeJSON(ex, 201, v);
  EXPECT_TRUE(ex->done);
  EXPECT_EQ(ex->code, 201);
  EXPECT_EQ(ex->sent.Get("Content-Type"), kJSON);
  EXPECT_EQ(ex->body, "{\"z\":\"\\u003cb\\u003e\\u0026\\u2028\",\"a\":1}\n");
}

// The status comes from the fixed error found inside the wrapping, the text from the whole
// message. In the joined case the 400 error is listed first, yet 409 wins, so the table's order
// counts and not the error's. A record-not-found error is not in the table and gives 500, with the
// path in its message withheld.
TEST(WriteStoreError, MapsTheFixedErrorsThroughWrapping) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {base::Errorf("open %q: %w", "nope", base::Error(store::kErrWorkspaceNotFound)), 404,
       R"({"error":"open \"nope\": workspace not found"})"},
      {base::Errorf("register: %w", base::Error(store::kErrAgentNameInUse)), 409,
       R"({"error":"register: agent name in use"})"},
      {base::Error(store::kErrAgentNotRegistered), 404, R"({"error":"agent not registered"})"},
      {base::Errorf("%w: invalid record ID", base::Error(store::kErrUnsafePath)), 400,
       R"({"error":"unsafe path: invalid record ID"})"},
      {base::Errorf("agent %q: %w", "Bad", base::Error(store::kErrInvalidAgent)), 400,
       R"({"error":"agent \"Bad\": invalid agent"})"},
      // The first match of the table decides.
      {base::Error::Join(
           {base::Error(store::kErrUnsafePath), base::Error(store::kErrAgentNameInUse)}),
       409, R"({"error":"unsafe path\nagent name in use"})"},
      // Anything else tells the client nothing of what went wrong.
      {base::Errorf("read /srv/data/secret: %w", base::Error(store::kErrRecordNotFound)), 500,
       R"({"error":"internal error"})"},
      {base::Error("disk on fire"), 500, R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    auto ex = TestExchange::Make();
    writeStoreError(ex, c.err);
    EXPECT_EQ(ex->code, c.status) << c.err.message();
    // The table's bodies leave out the closing line feed; it is added here.
    EXPECT_EQ(ex->body, c.body + "\n") << c.err.message();
    EXPECT_EQ(ex->sent.Get("Content-Type"), kJSON);
  }
}

// The methods appear in the order given, unsorted.
TEST(MethodNotAllowed, JoinsTheAllowedMethods) {
  auto ex = TestExchange::Make("PATCH");
  methodNotAllowed(ex, {"GET", "HEAD", "POST"});
  EXPECT_EQ(ex->code, 405);
  EXPECT_EQ(ex->sent.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(ex->body, kMethodNotAllowed);
}

TEST(NewRouter, ServesTheStoreItIsHanded) {
  testing::TempDir dir;
  auto store = store::NewStore(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  // The first star opens the Result, the second the unique_ptr. The router only borrows the store,
  // which is declared earlier and so outlives it.
  auto router = NewRouter(**store);
  ASSERT_TRUE(router) << router.error().message();

  auto ex = Exchange("GET", "/health");
  (*router)(ex);
  EXPECT_EQ(ex->code, 200);
  EXPECT_EQ(ex->body, "{\"status\":\"ok\"}\n");

  // Until the admin pages exist, their paths answer the JSON not-found reply.
  for (std::string path : {"/admin", "/admin/x", "/favicon.ico"}) {
    auto admin = Exchange("GET", path);
    (*router)(admin);
    EXPECT_EQ(admin->code, 404) << path;
    EXPECT_EQ(admin->body, kNotFound) << path;
  }
}

// One debug record per request once its reply ends, with the status the handler gave (200
// when it gave none); a deferred reply is logged when it is finished.
TEST(StatusHandler, LogsEveryRequestWhenItsReplyEnds) {
  testing::LogCapture console;
  logging::LogConfig cfg;
  // The request records are debug records; a higher level would leave nothing to find.
  cfg.Level = logging::LevelDebug;
  cfg.ShowCaller = false;
  cfg.Component = "t";
  ASSERT_TRUE(logging::Init(&cfg));

  // The handler runs on the server's threads while the test's own thread joins, so both take this
  // lock around the vector.
  std::mutex later_mu;
  std::vector<std::thread> later;
  httpd::Handler inner = [&](const httpd::ExchangePtr& ex) {
    const std::string& path = ex->request().path;
    if (path == "/created") {
      writeJSON(ex, 201, errorResponse("x"));
    } else if (path == "/deferred") {
      // Deferring comes before the thread starts, so the handler can return with the reply still
      // open. The thread holds its own copy of ex.
      ex->Defer();
      std::lock_guard<std::mutex> lock(later_mu);
      later.emplace_back([ex] {
        ex->WriteHeader(204);
        ex->Finish();
      });
    }  // else nothing written: 200 with an empty body
  };
  {
    httpd::Server http(statusHandler(inner));
    // Port 0 lets the system choose a free port; the digits after the last colon of the returned
    // address are that port.
    auto addr = http.Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    http.Start();
    const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
    EXPECT_EQ(testing::Get(port, "/created").status, 201);
    EXPECT_EQ(testing::Get(port, "/quiet").status, 200);
    EXPECT_EQ(testing::Get(port, "/deferred").status, 204);
    // A path that decodes to a line break writes no line of its own.
    EXPECT_EQ(testing::Get(port, "/x%0d%0a12:00:00%20ERROR%20forged%1b%5b0m").status, 200);
    {
      std::lock_guard<std::mutex> lock(later_mu);
      // Destroying a thread that is still joinable ends the process. The checks above are
      // therefore EXPECTs, which carry on to this join after a failure. The threads never take
      // later_mu, so joining under the lock cannot deadlock.
      for (auto& t : later) t.join();
    }
    ASSERT_TRUE(http.Shutdown(std::chrono::seconds(5)));
  }
  // Read after the shutdown, when no request is left that could still add its record.
  const std::string log = console.Text();
  for (std::string want : {"http request method=GET path=/created status=201 duration=",
                           "http request method=GET path=/quiet status=200 duration=",
                           "http request method=GET path=/deferred status=204 duration="}) {
    // The wanted text stops at "duration=" because the time varies; the remote address is looked
    // for from there on.
    size_t at = log.find(want);
    ASSERT_NE(at, std::string::npos) << want << "\n" << log;
    EXPECT_NE(log.find(" remote=127.0.0.1:", at), std::string::npos) << log;
  }
  // The decoded CR, LF and escape bytes must show up as the visible text \r, \n and \x1b, all
  // within the one record.
  EXPECT_NE(log.find("path=/x\\r\\n12:00:00 ERROR forged\\x1b[0m status=200"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n12:00:00 ERROR forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

}  // namespace
}  // namespace palvero::server
