/*
 * Drives the tailnet clients over real loopback sockets, with small in-process servers playing the
 * gateway proxies and the workspace server. The proxy tests write registry entries by hand, and
 * the age given to each entry sets the order in which the transport tries it. What reached whom is
 * then read from the requests each server recorded, and the outcome from the reply or error. The
 * routing tests add a node that dials one loopback port whatever address it is given. That node is
 * installed for the whole process, so the test has to take it out again before others run.
 */
#include "tailnet/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "os/net.h"
#include "tailnet/address.h"
#include "tailnet/enrolment.h"
#include "tailnet/node.h"
#include "tailnet/process_node.h"
#include "tailnet/proxy.h"
#include "tailnet/registry.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::tailnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// SetUp derives the registry key from this URL and the proxy transports are built with the same
// one. If the two differed, the entries written by Register would never be found.
constexpr char kServerURL[] = "tailnet://palvero-box";

// A loopback HTTP server that counts its requests and answers with a handler of the test.
class Fake {
 public:
  using Answer = std::function<void(const httpd::ExchangePtr&)>;
  // Port 0 lets the system pick a free port, so several fakes can run side by side. Without a
  // handler the reply names that port, which tells the fakes apart; port_ stays 0 when listening
  // failed.
  explicit Fake(Answer answer = {}) : answer_(std::move(answer)) {
    server_ = std::make_unique<httpd::Server>([this](const httpd::ExchangePtr& ex) {
      {
        // The request is recorded before any reply goes out, so a client that has its reply also
        // finds its request in seen(). The lock ends before the handler runs, so a handler never
        // holds it.
        std::lock_guard lock(mu_);
        seen_.push_back(ex->request());
      }
      if (answer_) return answer_(ex);
      httpd::Reply(ex, 200, "text/plain", "from " + std::to_string(port_) + "\n");
    });
    auto at = server_->Listen("127.0.0.1:0");
    if (at) port_ = SplitHostPort(*at)->port;
    server_->Start();
  }
  // The server must end before the members are destroyed: its callback uses mu_ and seen_, which
  // are declared after server_ and would be destroyed first.
  ~Fake() { Stop(); }
  void Stop() {
    // A test may stop the fake early; the reset below makes the second call, from the destructor,
    // do nothing.
    if (server_) (void)server_->Shutdown(2s);
    server_.reset();
  }
  int port() const { return port_; }
  // Hands out a copy made under the lock, since the server may still be adding requests.
  std::vector<httpd::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<httpd::Request> seen_;
};

// A proxy that takes the request in and dies before it answers.
class DiesMidRequest {
 public:
  // The thread serves one connection: it reads up to the blank line that ends the request head,
  // then returns, which closes the socket with no byte of a reply sent.
  DiesMidRequest() {
    thread_ = std::thread([this] {
      auto conn = os::Accept(listener_.fd());
      if (!conn) return;
      // Set before the first read, so it tells that a connection came in, not that a whole head
      // arrived.
      accepted_ = true;
      std::string got;
      char buf[4096];
      // The blank line may be split between two reads, so the search covers everything gathered so
      // far and not just the last chunk.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = os::ReadSome(conn->get(), buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
    });
  }
  ~DiesMidRequest() {
    // When no client ever connected, the thread still waits in Accept and join would hang. This
    // connection wakes it and closes at the end of the statement, so the read loop sees the end of
    // input and stops.
    if (!accepted_) testing::RawConn wake(listener_.port());
    thread_.join();
  }
  int port() const { return listener_.port(); }
  bool accepted() const { return accepted_; }

 private:
  testing::Listener listener_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// Each test starts with an enrolled home, so a token can be read, and with no proxy registered.
class ProxyTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SaveEnrolment(home_.path(), "tskey-auth-x", {}));
    key_ = *workspace::ServerKey(kServerURL);
  }
  // A registry entry as a proxy on `port` leaves it, last touched `age` ago.
  void Register(int port, std::chrono::seconds age = 0s) {
    // The entry is an empty file: the path carries the server key and the port, and the
    // modification time says how fresh the proxy is.
    std::string path = entryPath(home_.path(), key_, port);
    TempDir::WritePath(path, "");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  base::Result<httpc::Response> Post(ProxyTransport& t, const std::string& body = "{}") {
    httpc::Request req{.method = "POST", .url = "http://palvero-box/mcp", .body = body};
    return t.Do(req, {});
  }
  // Reads the file on each call, so after a second enrolment it gives the new token while a
  // transport may still remember the old one.
  std::string Token() { return *LoadToken(home_.path()); }

  TempDir home_;
  std::string key_;
};

TEST_F(ProxyTransportTest, NoLiveProxyFailsAtOnce) {
  // This proxy is running and would record a request, so an empty record shows that the entry's
  // age alone ruled it out.
  Fake stale;
  Register(stale.port(), 6s);  // past the heartbeat's age
  ProxyTransport t(home_.path(), kServerURL, 5s);
  auto resp = Post(t);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrNoProxy));
  EXPECT_EQ(resp.error().message(), "no tailnet gateway running for this server");
  EXPECT_TRUE(stale.seen().empty());
}

TEST_F(ProxyTransportTest, WithoutTheTokenNothingIsSent) {
  // The proxy below is live, so the missing token is the only reason to fail. The error gains a
  // prefix but keeps its cause, which IsNotExist still finds.
  ASSERT_TRUE(Forget(home_.path()));
  Fake proxy;
  Register(proxy.port());
  ProxyTransport t(home_.path(), kServerURL, 5s);
  auto resp = Post(t);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("read tailnet token: ")) << resp.error().message();
  EXPECT_TRUE(base::IsNotExist(resp.error()));
  EXPECT_TRUE(proxy.seen().empty());
}

// Which proxies are tried, in which order, and what comes back: a second proxy only when the
// newest could not be reached, never once it had the request, and never the third.
TEST_F(ProxyTransportTest, TriesTheNextProxyOnlyWhenTheNewestCannotBeReached) {
  // A refused connection delivered nothing, so the second proxy gets the request (1 seen). A proxy
  // that reports the server down, or dies after taking the request in, ends it (0 seen): in the
  // last case the server may already have acted on it.
  enum Newest { kRefuses, kServerDown, kDiesWithTheRequest };
  struct Case {
    Newest newest;
    const char* want;  // the reply's body, or the start of the error's text
    size_t second_seen;
  } cases[] = {
      {kRefuses, "from second", 1},
      {kServerDown, "tailnet proxy cannot reach the server (HTTP 502)", 0},
      {kDiesWithTheRequest, "tailnet proxy failed: POST http://palvero-box/mcp: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest);
    testing::Listener refused(false);  // a port nobody listens on
    Fake down([](const httpd::ExchangePtr& ex) {
      // This header marks the 502 as the proxy's own word about the server; without it the same
      // status would pass as the server's reply.
      ex->header().Set(kProxyHeader, kProxyUpstream);
      httpd::Reply(ex, 502, "text/plain", "tailnet server unreachable\n");
    });
    DiesMidRequest dies;
    Fake second([](const httpd::ExchangePtr& ex) { httpd::Reply(ex, 200, "", "from second"); });
    Fake oldest;
    const int newest = c.newest == kRefuses      ? refused.port()
                       : c.newest == kServerDown ? down.port()
                                                 : dies.port();
    // Entries of the previous round are only seconds old and could still count as live, so the
    // directory is cleared before new ports are registered.
    fs::remove_all(ProxyDir(home_.path(), key_));
    Register(newest, 1s);
    Register(second.port(), 2s);
    Register(oldest.port(), 3s);

    ProxyTransport t(home_.path(), kServerURL, 5s);
    auto resp = Post(t, R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    if (resp) {
      EXPECT_EQ(resp->body, c.want);
    } else {
      // Only the start is compared, because the text of the connection failure follows it.
      EXPECT_TRUE(resp.error().message().starts_with(c.want)) << resp.error().message();
    }
    EXPECT_EQ(second.seen().size(), c.second_seen);
    EXPECT_TRUE(oldest.seen().empty());
    // The flag is settled by now: the client can only see the connection close after the thread
    // has set it.
    EXPECT_EQ(dies.accepted(), c.newest == kDiesWithTheRequest);
  }
}

TEST_F(ProxyTransportTest, BothNewestUnreachable) {
  // Two refusals use up maxProxyAttempts, so the third proxy is not asked although it is running
  // and would answer.
  testing::Listener a(false), b(false);
  Fake oldest;
  Register(a.port(), 1s);
  Register(b.port(), 2s);
  Register(oldest.port(), 3s);
  ProxyTransport t(home_.path(), kServerURL, 5s);
  auto resp = Post(t);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("tailnet proxy failed: "))
      << resp.error().message();
  // The system error of the failed connection survives inside the transport's own error, so
  // callers can test for it without parsing text.
  EXPECT_TRUE(base::IsErrno(resp.error(), ECONNREFUSED)) << resp.error().message();
  EXPECT_TRUE(oldest.seen().empty());
}

TEST_F(ProxyTransportTest, UpstreamErrorCarriesTheStatus) {
  Fake proxy([](const httpd::ExchangePtr& ex) {
    ex->header().Set(kProxyHeader, kProxyUpstream);
    httpd::Reply(ex, 502, "text/plain", "tailnet server unreachable\n");
  });
  Register(proxy.port());
  ProxyTransport t(home_.path(), kServerURL, 5s);
  auto resp = Post(t);
  ASSERT_FALSE(resp);
  ASSERT_TRUE(base::Is(resp.error(), ErrUpstream));
  // The sentinel says what kind of failure it was, and this detail carries the number, so a caller
  // need not read 502 out of the message.
  const auto* status = base::As<UpstreamStatus>(resp.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status, 502);
}

TEST_F(ProxyTransportTest, TheServersOwnRepliesPassWhateverTheirStatus) {
  // No kProxyHeader is set here, so even a 502 is a reply of the server and comes back as a
  // success with its status and body.
  Fake proxy([](const httpd::ExchangePtr& ex) {
    httpd::Reply(ex, ex->request().path == "/missing" ? 404 : 502, "text/plain", "server says\n");
  });
  Register(proxy.port());
  ProxyTransport t(home_.path(), kServerURL, 5s);
  for (const char* path : {"/missing", "/broken"}) {
    std::string streamed;
    httpc::Request req{.url = std::string("http://palvero-box") + path};
    req.on_body = [&](const httpc::Response&, std::string_view chunk) {
      streamed += chunk;
      return true;
    };
    auto resp = t.Do(req, {});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, std::string(path) == "/missing" ? 404 : 502);
    EXPECT_EQ(streamed, "server says\n");
  }
  // Each request carried the machine's token, and path and query went as they were.
  ASSERT_EQ(proxy.seen().size(), 2u);
  EXPECT_EQ(proxy.seen()[0].header.Get(kTokenHeader), Token());
  EXPECT_EQ(proxy.seen()[1].target, "/broken");
}

TEST_F(ProxyTransportTest, ARejectedTokenIsReadAgainForTheNextRequest) {
  std::string expected = Token();
  // Guards `expected`, which the test replaces while the server's threads may read it.
  std::mutex mu;
  Fake proxy([&](const httpd::ExchangePtr& ex) {
    std::lock_guard lock(mu);
    if (ex->request().header.Get(kTokenHeader) != expected) {
      ex->header().Set(kProxyHeader, kProxyToken);
      return httpd::Reply(ex, 401, "text/plain", "tailnet proxy token rejected\n");
    }
    httpd::Reply(ex, 200, "text/plain", "in");
  });
  Register(proxy.port());
  ProxyTransport t(home_.path(), kServerURL, 5s);
  // Makes the transport read the token and remember it, so that the next enrolment leaves it
  // holding an old one.
  ASSERT_TRUE(Post(t));

  // A new enrolment replaces the token; the proxy knows the new one.
  ASSERT_TRUE(SaveEnrolment(home_.path(), "tskey-auth-x", {}));
  {
    std::lock_guard lock(mu);
    expected = Token();
  }
  std::string streamed;
  httpc::Request req{.url = "http://palvero-box/x"};
  req.on_body = [&](const httpc::Response&, std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  // Goes out with the remembered token and fails without a second try. The refusal makes the
  // transport drop that token, so the Post below reads the new one and gets in.
  auto refused = t.Do(req, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tailnet proxy failed: tailnet proxy rejected the token");
  EXPECT_EQ(streamed, "");  // the proxy's refusal is not the server's reply
  auto again = Post(t);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "in");
}

TEST_F(ProxyTransportTest, AKeptConnectionToADeadProxyMovesOnToTheNext) {
  auto first = std::make_unique<Fake>();
  Fake second([](const httpd::ExchangePtr& ex) { httpd::Reply(ex, 200, "", "from second"); });
  Register(first->port(), 1s);
  Register(second.port(), 2s);
  ProxyTransport t(home_.path(), kServerURL, 5s);
  // Goes to the first proxy and may leave an open connection to it in the transport, which is what
  // the next request runs into.
  auto before = Post(t);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(second.seen().size(), 0u);
  // The first gateway is gone; its entry has not aged out yet.
  first->Stop();
  auto after = Post(t);
  ASSERT_TRUE(after) << after.error().message();
  // The dead proxy is still the newest entry and comes first. Finding its connection closed has to
  // count as not reached, otherwise the request would end in an error instead of moving on.
  EXPECT_EQ(after->body, "from second");
}

// A node whose every dial goes to one loopback port, and which remembers what was dialled.
class LoopbackNode final : public EmbeddedNode {
 public:
  // `dialled` is borrowed and written without a lock: it must outlive the node, and the test reads
  // it only between requests.
  LoopbackNode(int port, std::vector<std::string>* dialled) : port_(port), dialled_(dialled) {}
  base::Result<NodeStatus> Up(std::stop_token) override { return NodeStatus{{}, "Running"}; }
  base::Result<> StartBackground() override { return base::Ok(); }
  base::Result<os::UniqueFd> Dial(std::stop_token stop, const std::string&,
                                  const std::string& address) override {
    // Keeps the address just as the transport built it, port included. The dial below ignores it,
    // so names and tailnet addresses need no lookup.
    dialled_->push_back(address);
    return os::DialTCP("127.0.0.1", port_, "", stop, 5s);
  }
  base::Result<os::UniqueFd> Listen(const std::string&, const std::string&) override {
    return base::Error("no");
  }
  base::Result<std::optional<PeerDevice>> WhoIs(std::stop_token, const std::string&) override {
    return std::optional<PeerDevice>();
  }
  base::Result<NodeStatus> StatusWithoutPeers(std::stop_token) override { return NodeStatus{}; }
  base::Result<> Logout(std::stop_token) override { return base::Ok(); }
  base::Result<> Close() override { return base::Ok(); }

 private:
  const int port_;
  std::vector<std::string>* dialled_;
};

TEST(ClientForTest, PicksTheRouteByURLAndProcessNode) {
  Fake server;
  TempDir empty;  // not enrolled, no registry: a plain server needs neither
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = ClientFor(empty / "nowhere", plain, {.Request = 5s});
  auto resp = client->Do({.url = plain + "/health"}, {});
  ASSERT_TRUE(resp) << resp.error().message();
  // The plain route leaves the home directory alone and does not even create it.
  EXPECT_FALSE(fs::exists(empty / "nowhere"));

  // Without a process node a tailnet server goes through the proxy registry.
  auto through_proxy = ClientFor(empty.path(), kServerURL, {});
  auto none = through_proxy->Do({.url = "http://palvero-box/health"}, {});
  ASSERT_FALSE(none);
  // This error shows the proxy route was taken. The home has neither a token nor a registry entry,
  // and the token is what is reported, so it is read before a missing proxy can be.
  EXPECT_TRUE(none.error().message().starts_with("read tailnet token: "));

  std::vector<std::string> dialled;
  auto node = newNode(std::make_unique<LoopbackNode>(server.port(), &dialled), "gw");
  node->Start({});
  // Has to come before ClientFor, which picks the route once, when the client is made.
  SetProcessNode(node);
  auto direct = ClientFor(empty.path(), kServerURL, {.Request = 5s});
  for (const char* url : {"http://palvero-box/health", "http://palvero-box:8080/health",
                          "http://100.64.0.7/x", "http://[fd7a::1]/x"}) {
    auto r = direct->Do({.url = url}, {});
    // A failed expectation lets the loop go on, so the process node is still taken out below.
    EXPECT_TRUE(r) << url << ": " << r.error().message();
  }
  // Left in place, the node would also serve tailnet clients of later tests, such as the switching
  // test that expects ErrNoProxy.
  SetProcessNode(nullptr);
  EXPECT_EQ(dialled, (std::vector<std::string>{"palvero-box:7070", "palvero-box:8080",
                                               "100.64.0.7:7070", "[fd7a::1]:7070"}));
  // The process node serves only the clients made while it is set.
  auto later = ClientFor(empty.path(), kServerURL, {});
  EXPECT_FALSE(later->Do({.url = "http://palvero-box/health"}, {}));
  // Still the four dials from the loop: the late client went to the proxy route and never touched
  // the node.
  EXPECT_EQ(dialled.size(), 4u);
}

TEST(WithDefaultPortTest, AddsThePortOnlyWhereNoneIsNamed) {
  // The cases cover where a host ends and what counts as a port. Colons inside IPv6 brackets are
  // not a port, "box:" has an empty one and gets 7070 without a second colon, and a query may
  // follow the host directly. Text that is no URL comes back unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://box/mcp", "http://box:7070/mcp"},
      {"http://box", "http://box:7070"},
      {"http://box:/x?y=1", "http://box:7070/x?y=1"},
      {"http://box:8080/mcp", "http://box:8080/mcp"},
      {"http://[fd7a::1]/mcp", "http://[fd7a::1]:7070/mcp"},
      {"http://[fd7a::1]:80/mcp", "http://[fd7a::1]:80/mcp"},
      {"http://u@box?q", "http://u@box:7070?q"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultPort(c.in), c.out) << c.in;
}

TEST(SwitchingTest, FollowsTheServerItIsPointedAt) {
  Fake echo([](const httpd::ExchangePtr& ex) {
    httpd::Reply(ex, 200, "text/plain", ex->request().path);
  });
  TempDir home;
  // Enrolled, so the tailnet steps get past reading the token and fail for want of a proxy.
  ASSERT_TRUE(SaveEnrolment(home.path(), "tskey-auth-x", {}));
  const std::string base = "http://127.0.0.1:" + std::to_string(echo.port());
  auto transport = NewSwitching(home.path(), "");
  // The same request is sent at every step, so only the transport chosen by Use can change the
  // outcome.
  const httpc::Request req{.url = base + "/health"};

  // The scheme alone decides: empty, http and https go straight to the request's own URL, whatever
  // host Use named, while tailnet in either case of letters looks for a proxy.
  struct Step {
    const char* use;
    bool reaches;  // the request gets to the loopback server
  } steps[] = {
      {"", true},
      {"http://127.0.0.1:1", true},  // the request's own URL is what is dialled
      {"tailnet://palvero-server", false},
      {"TAILNET://palvero-server:7070", false},
      {"https://example.invalid", true},
  };
  for (const auto& s : steps) {
    transport->Use(s.use);
    auto resp = transport->Do(req, {});
    if (s.reaches) {
      ASSERT_TRUE(resp) << s.use << ": " << resp.error().message();
      EXPECT_EQ(resp->body, "/health") << s.use;
    } else {
      ASSERT_FALSE(resp) << s.use;
      // No gateway of this machine serves that server.
      EXPECT_TRUE(base::Is(resp.error(), ErrNoProxy)) << s.use << ": " << resp.error().message();
    }
  }
  // Three of the five steps go straight; the two tailnet steps must not leak a request to the
  // loopback server.
  EXPECT_EQ(echo.seen().size(), 3u);
}

}  // namespace
}  // namespace palvero::tailnet
