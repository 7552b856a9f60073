#include "tailnet/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "os/net.h"
#include "tailnet/address.h"
#include "tailnet/proxy.h"
#include "testing/eventually.h"
#include "testing/raw_http.h"

namespace palvero::tailnet {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawConn;

constexpr char kToken[] = "the-token";

// A server behind the forwarder, whose answer is the test's, and the forwarder in front of it
// with its hooks counted.
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(); }
  void TearDown() override {
    if (forward_) (void)forward_->Shutdown(2s);
    if (upstream_) (void)upstream_->Shutdown(2s);
  }

  void Serve(ForwardOptions options = {}) {
    upstream_ = std::make_unique<httpd::Server>([this](const httpd::ExchangePtr& ex) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(ex->request());
      }
      if (answer_) return answer_(ex);
      httpd::Reply(ex, 200, "text/plain", "echo " + ex->request().body);
    });
    auto at = upstream_->Listen("127.0.0.1:0");
    ASSERT_TRUE(at);
    upstream_port_ = SplitHostPort(*at)->port;
    upstream_->Start();

    auto listener = os::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = os::LocalAddress(listener->get())->port;
    options.status_path = std::string(kStatusPath);
    options.upstream_host = "palvero-box:7070";
    ForwardHooks hooks{.guard = [](std::string_view token) { return token == kToken; },
                       .status = [](std::stop_token) { return std::string("{\"ok\":true}\n"); },
                       .dial = [this](std::stop_token stop) -> base::Result<os::UniqueFd> {
                         ++dials_;
                         return os::DialTCP("127.0.0.1", upstream_port_, "", stop, 5s);
                       }};
    auto started = ForwardServer::Start(std::move(*listener), options, hooks);
    ASSERT_TRUE(started) << started.error().message();
    forward_ = std::move(*started);
  }

  base::Result<httpc::Response> Send(httpc::Request req) {
    req.url = "http://127.0.0.1:" + std::to_string(port_) + req.url;
    req.header.Set(kTokenHeader, kToken);
    return client_.Do(req);
  }
  std::vector<httpd::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::function<void(const httpd::ExchangePtr&)> answer_;
  std::mutex mu_;
  std::vector<httpd::Request> seen_;
  std::unique_ptr<httpd::Server> upstream_;
  int upstream_port_ = 0;
  std::unique_ptr<ForwardServer> forward_;
  int port_ = 0;
  std::atomic<int> dials_{0};
  httpc::Client client_;
};

TEST_F(ForwardTest, KeepsItsConnectionToTheServer) {
  for (int i = 0; i < 5; ++i) {
    auto resp = Send({.method = "POST", .url = "/mcp", .body = std::to_string(i)});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "echo " + std::to_string(i));
  }
  EXPECT_EQ(dials_, 1);

  // A server that ends its connection after a reply gets a new one for the next request.
  answer_ = [](const httpd::ExchangePtr& ex) {
    ex->header().Set("Connection", "close");
    httpd::Reply(ex, 200, "text/plain", "bye");
  };
  ASSERT_TRUE(Send({.url = "/a"}));
  answer_ = nullptr;
  auto after = Send({.url = "/b"});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(dials_, 2);
}

// Requests that wait at the server (long polls) hold no thread of the proxy: with many of them
// open, another request still goes through at once, and each is answered when the server is.
TEST_F(ForwardTest, WaitingRequestsHoldNoThread) {
  std::mutex waiting_mu;
  std::vector<httpd::ExchangePtr> waiting;
  answer_ = [&](const httpd::ExchangePtr& ex) {
    if (ex->request().path != "/wait") return httpd::Reply(ex, 200, "text/plain", "quick");
    ex->Defer();
    std::lock_guard lock(waiting_mu);
    waiting.push_back(ex);
  };
  constexpr int kWaiting = 64;  // more than any handler pool this machine would have
  std::vector<std::future<base::Result<httpc::Response>>> polls;
  for (int i = 0; i < kWaiting; ++i) {
    polls.push_back(std::async(std::launch::async, [this] {
      httpc::Client own;
      httpc::Request req{.url = "http://127.0.0.1:" + std::to_string(port_) + "/wait"};
      req.header.Set(kTokenHeader, kToken);
      return own.Do(req);
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(waiting_mu);
    return waiting.size() == kWaiting;
  }));
  auto quick = Send({.url = "/quick"});
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");
  {
    std::lock_guard lock(waiting_mu);
    for (auto& ex : waiting) httpd::Reply(ex, 200, "text/plain", "changed");
  }
  for (auto& p : polls) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "changed");
  }
}

// A caller that goes away while its request waits at the server takes the request with it.
TEST_F(ForwardTest, ACallerThatLeavesEndsItsRequestAtTheServer) {
  std::promise<void> ended;
  answer_ = [&](const httpd::ExchangePtr& ex) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ex->stop_token(), [] { return false; });
    ended.set_value();
  };
  {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n") +
                          "X-Palvero-Tailnet-Token: " + kToken + "\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return seen().size() == 1; }));
  }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// The framing of each hop is its own: a chunked request body reaches the server with its
// length, a HEAD reply keeps the length a GET would have, a reply without a length comes
// chunked, and requests sent back to back are answered in order.
TEST_F(ForwardTest, EachHopHasItsOwnFraming) {
  answer_ = [](const httpd::ExchangePtr& ex) {
    const std::string& path = ex->request().path;
    if (path == "/streamed") {
      ex->WriteHeader(200);
      ex->Write("part one, ");
      ex->Flush();
      // The head goes out before the body is whole, so it cannot carry a length.
      std::this_thread::sleep_for(100ms);
      ex->Write("part two");
      ex->Flush();
      return;
    }
    httpd::Reply(ex, 200, "text/plain", path + ":" + ex->request().body);
  };
  const std::string token = std::string("X-Palvero-Tailnet-Token: ") + kToken + "\r\n";
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send("POST /chunked HTTP/1.1\r\nHost: x\r\n" + token +
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
                        "HEAD /head HTTP/1.1\r\nHost: x\r\n" +
                        token +
                        "\r\n"
                        "GET /streamed HTTP/1.1\r\nHost: x\r\n" +
                        token + "\r\n"));
  auto first = conn.Read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.body, "/chunked:hello world");
  auto head = conn.Read(/*head_request=*/true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string("/head:").size()));
  auto streamed = conn.Read();
  ASSERT_TRUE(streamed.ok);
  EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.body, "part one, part two");

  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].header.Get("Content-Length"), "11");
  EXPECT_FALSE(s[0].header.Has("Transfer-Encoding"));
  EXPECT_EQ(s[0].host, "palvero-box:7070");
  EXPECT_EQ(s[1].method, "HEAD");
}

TEST_F(ForwardTest, RefusesWhatItCannotCarry) {
  forward_.reset();
  upstream_.reset();
  Serve({.read_header_timeout = 300ms, .max_body_bytes = 16});
  const std::string token = std::string("X-Palvero-Tailnet-Token: ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: the connection just closes
  } cases[] = {
      {"a body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: 17\r\n\r\n12345678901234567",
       413},
      {"a chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n11\r\n" +
           std::string(17, 'a') + "\r\n0\r\n\r\n",
       413},
      {"no HTTP at all", "hello there\r\n\r\n", 400},
      {"a head that never ends", "GET /x HTTP/1.1\r\nHost: x\r\n", 0},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(conn.WaitClosed(5s)) << c.name;
      continue;
    }
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.name;
  }
  EXPECT_TRUE(seen().empty());
}

// Shutting down lets a request in flight finish within the grace, then cuts what is left.
TEST_F(ForwardTest, ShutdownWaitsForRepliesInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  answer_ = [&](const httpd::ExchangePtr& ex) {
    released.wait();
    httpd::Reply(ex, 200, "text/plain", "late");
  };
  auto inflight = std::async(std::launch::async, [this] { return Send({.url = "/slow"}); });
  ASSERT_TRUE(Eventually([&] { return seen().size() == 1; }));
  auto shut = std::async(std::launch::async, [this] { return forward_->Shutdown(10s); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  auto resp = inflight.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "late");
  EXPECT_TRUE(shut.get());
  EXPECT_FALSE(os::DialTCP("127.0.0.1", port_, "", {}, 2s));
}

}  // namespace
}  // namespace palvero::tailnet
