/*
 * Tests the HTTP client against a small loopback server that records what arrives and answers with
 * raw bytes chosen by the test. A test gives RawServer a reply function, sends requests through
 * Client, then compares the reply or error with what the server noted. Server threads and the test
 * thread share the list of seen requests under a mutex. A request is noted before its reply goes
 * out, so a test that holds a reply can also read its request. Later tests replace routing and
 * dialling with hooks, so that host names which do not resolve still reach the loopback server.
 */
#include "httpc/httpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/net.h"
#include "os/process.h"
#include "testing/raw_http.h"

namespace palvero::httpc {
namespace {

using namespace std::chrono_literals;

// What the test server saw of one request.
struct Seen {
  std::string head;  // request line and header lines
  std::string body;
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  // Case matters, and the text must run up to the end of its line: for a header line "Host: a",
  // "Host: a" is found and "Host:" is not.
  bool HasHeader(std::string_view h) const {
    return head.find(std::string(h) + "\r\n") != std::string::npos;
  }
};

// A loopback HTTP/1.1 server that answers each request with the raw bytes its reply function
// returns, or with nothing (an empty reply stalls until the server stops). Keeps connections
// open between requests so reuse can be observed.
class RawServer {
 public:
  using Reply = std::function<std::string(const Seen&)>;

  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    // Started in the body, not the initializer list, because the thread uses members declared
    // after acceptor_, which do not exist yet while acceptor_ is being built.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    // The flag goes up before the wake-up, so the accept loop finds it set when its accept fails
    // and returns instead of trying again. The accept thread is joined first because it alone
    // appends to conns_; after that the vector can be walked. Idle connection threads look at the
    // flag again after a 50 ms poll or a 10 ms sleep.
    stopping_ = true;
    // Wakes the accept; the listener closes once its thread is gone.
    shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  int port() const { return listener_.port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // Counts connections, not requests, which is how tests tell a reused connection from a new one.
  int accepted() const { return accepted_.load(); }
  // Returns a copy taken under the lock, since connection threads may append while the caller
  // reads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks until n requests have arrived (bounded).
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    // The limit turns a request that never comes into a false result instead of a hung test. The
    // count runs over the whole life of the server, so earlier requests are included.
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto c = os::Accept(listener_.fd());
      if (!c) {
        if (stopping_) return;
        continue;
      }
      accepted_++;
      // The closure takes the descriptor over, so it stays valid for as long as Serve uses the
      // bare number.
      conns_.emplace_back([this, c = std::move(*c)] { Serve(c.get()); });
    }
  }

  // Reads with a short poll so a stopping server never hangs on a stalled client.
  bool ReadSome(int c, std::string& buf) {
    // False means there is nothing more to read: the peer closed, the read failed or the server is
    // stopping. A poll that times out only leads to another look at the flag.
    while (!stopping_) {
      pollfd p{c, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r == 0) continue;
      char tmp[65536];
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, n);
      return true;
    }
    return false;
  }

  // Handles the requests of one connection in turn. Bytes read beyond the current request stay in
  // buf and begin the next one, so a read may end anywhere without losing data.
  void Serve(int c) {
    std::string buf;
    while (!stopping_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(c, buf)) return;
      }
      Seen s;
      // Keeps the line end of the last header, which HasHeader needs, and drops the blank line.
      // For "GET / HTTP/1.1" followed by "Host: a" the match is at 23, so the head takes 25 bytes
      // and 27 leave the buffer.
      s.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      // Field names may come in any case, so the search runs on a lowered copy; it has the same
      // length, so the position fits the original. The 15 skips "content-length:", and stoul
      // passes over the space and stops at the line end. Without the field the body counts as
      // empty.
      size_t length = 0;
      std::string lower;
      for (char ch : s.head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t p = lower.find("content-length:"); p != std::string::npos) {
        length = std::stoul(s.head.substr(p + 15));
      }
      while (buf.size() < length) {
        if (!ReadSome(c, buf)) return;
      }
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Noted before the reply is made, so a client that has its answer finds its request in
        // seen(), and WaitRequests also counts a request left without an answer.
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cv_.notify_all();
      std::string out = reply_(s);
      if (out.empty()) {
        while (!stopping_) std::this_thread::sleep_for(10ms);
        break;
      }
      size_t off = 0;
      while (off < out.size()) {
        // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a client
        // that hung up early into an error here, where a SIGPIPE would by default end the test
        // program.
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
    }
  }

  // Runs on the connection threads, so with several connections open it can be called more than
  // once at the same time.
  Reply reply_;
  testing::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<Seen> seen_;
};

// Each line in extra must bring its own line end, because the blank line follows directly. Ok("x")
// gives the status line, Content-Length: 1, an empty line and x.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

TEST(Client, SendsMethodHeadersAndBody) {
  RawServer server([](const Seen& s) {
    // A HEAD reply states a length, but no bytes follow. A client that waited for those 5 would
    // hang.
    if (s.line().starts_with("HEAD"))
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return Ok("echo:" + s.body, "X-Reply: one\r\nX-Reply: two\r\n");
  });
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
    std::string want_line;
    std::string want_body;  // of the reply
  };
  const Case cases[] = {
      {"GET", "", "", "GET /p HTTP/1.1", "echo:"},
      {"POST", "{\"a\":1}", "application/json", "POST /p HTTP/1.1", "echo:{\"a\":1}"},
      {"PUT", "data", "", "PUT /p HTTP/1.1", "echo:data"},
      {"DELETE", "", "", "DELETE /p HTTP/1.1", "echo:"},
      {"HEAD", "", "", "HEAD /p HTTP/1.1", ""},
  };
  // One client sends all the cases, so a body or content type left over from one method would show
  // in the next request.
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req{.method = c.method, .url = server.url("/p"), .body = c.body};
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    req.header.Set("Authorization", "Bearer secret");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body);
    auto seen = server.seen().back();
    EXPECT_EQ(seen.line(), c.want_line);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_TRUE(seen.HasHeader("Authorization: Bearer secret"));
    // libcurl's own form content type and 100-continue never slip in.
    EXPECT_EQ(seen.head.find("x-www-form-urlencoded"), std::string::npos);
    EXPECT_EQ(seen.head.find("Expect:"), std::string::npos);
    if (!c.content_type.empty()) {
      EXPECT_TRUE(seen.HasHeader("Content-Type: " + c.content_type));
    }
    if (c.method != "HEAD") {
      // The lower-case name finds fields sent as X-Reply, and a repeated field keeps its values
      // apart and in order.
      EXPECT_EQ(resp->header.Values("x-reply"), (std::vector<std::string>{"one", "two"}));
    }
  }
}

TEST(Client, StatusesAreRepliesNotErrors) {
  RawServer server([](const Seen& s) {
    if (s.line().find("/missing") != std::string::npos) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
    }
    return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  });
  Client client;
  auto missing = client.Do({.url = server.url("/missing")});
  // A 404 that arrives whole is a successful transfer: Do gives a value, and judging the status is
  // left to the caller.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
  // Redirects are answers unless the client was told to follow them.
  auto moved = client.Do({.url = server.url("/moved")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header.Get("location"), "/elsewhere");
}

TEST(Client, ReusesConnections) {
  RawServer server([](const Seen&) { return Ok("x"); });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do({.url = server.url("/")});
    ASSERT_TRUE(resp) << resp.error().message();
  }
  // Three requests over one accepted connection. The Content-Length tells the client where each
  // reply ends, so the connection can be kept.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Client, BigBodiesBothWays) {
  // 8388615 bytes: the extra 7 make sure that the size is no multiple of a power-of-two buffer, so
  // the last piece is a short one.
  const std::string big(8 * 1024 * 1024 + 7, 'z');
  RawServer server([&](const Seen& s) {
    // The big body comes back only when the upload arrived at full length, so one request checks
    // both directions.
    return Ok(s.body.size() == big.size() ? big : std::string("wrong size"));
  });
  Client client;
  Request req{.method = "POST", .url = server.url("/big"), .body = big};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), big.size());
  EXPECT_EQ(resp->body, big);

  // Streaming hands over every byte and keeps none.
  size_t streamed = 0;
  int status_seen = 0;
  // The head comes with each piece, so a streaming caller knows the status before Do returns.
  req.on_body = [&](const Response& head, std::string_view chunk) {
    status_seen = head.status;
    streamed += chunk.size();
    return true;
  };
  resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(streamed, big.size());
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(resp->body.empty());

  // A reader that stops the transfer makes the request fail.
  req.on_body = [](const Response&, std::string_view) { return false; };
  resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("POST " + server.url("/big") + ": "))
      << resp.error().message();
}

// The head hook comes once, after an interim head and before the body; the send hook counts
// up to the whole request body.
TEST(Client, HooksSeeTheHeadAndTheBodyGoingOut) {
  const std::string big(4 * 1024 * 1024, 'u');
  RawServer server([](const Seen& s) {
    return "HTTP/1.1 100 Continue\r\n\r\n" +
           Ok("got " + std::to_string(s.body.size()), "X-Kind: final\r\n");
  });
  Client client;
  std::vector<std::string> events;
  uint64_t last_sent = 0;
  bool sent_grew = true;
  Request req{.method = "PUT", .url = server.url("/up"), .body = big};
  req.on_head = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header.Get("X-Kind"));
  };
  req.on_body = [&](const Response&, std::string_view chunk) {
    events.push_back("body " + std::string(chunk));
    return true;
  };
  req.on_sent = [&](uint64_t sent) {
    // Each report must be larger than the one before. As last_sent starts at 0, a report of zero
    // bytes or a repeated count fails too.
    sent_grew = sent_grew && sent > last_sent;
    last_sent = sent;
  };
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  // One head entry although the server sent two heads; the interim one would have added "head 100
  // " to the list. The 11 bytes of body are expected in a single piece.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 final", "body got 4194304"}));
  EXPECT_EQ(last_sent, big.size());
  EXPECT_TRUE(sent_grew);
}

TEST(Client, TimeOut) {
  RawServer server([](const Seen&) { return std::string(); });  // never answers
  Client client({.timeout = 200ms});
  auto resp = client.Do({.url = server.url("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrTimeout)) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("GET " + server.url("/slow") + ": "))
      << resp.error().message();
  // The server has the request: whoever tries it elsewhere may run it twice.
  EXPECT_FALSE(base::Is(resp.error(), kErrNotSent));
}

TEST(Client, CancelStopsAWaitingRequest) {
  RawServer server([](const Seen&) { return std::string(); });
  Client client;
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return client.Do({.url = server.url("/wait")}, stop.get_token());
  });
  // Waits until the server holds the request. Stopping earlier could reach Do before it sends,
  // which is the other case, checked below.
  ASSERT_TRUE(server.WaitRequests(1));
  stop.request_stop();
  auto resp = result.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrCanceled)) << resp.error().message();
  EXPECT_EQ(resp.error().message(), "GET " + server.url("/wait") + ": request canceled");

  // An already stopped token sends nothing.
  auto again = client.Do({.url = server.url("/wait")}, stop.get_token());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrCanceled));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(Client, RefusedConnectionKeepsErrno) {
  // The port stays bound for the whole test, so no other program can listen there and turn the
  // refusal into a reply.
  testing::Listener idle(/*listen=*/false);  // held, and nothing listens there
  ASSERT_GT(idle.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(idle.port()) + "/x";
  Client client;
  auto resp = client.Do({.url = url});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("GET " + url + ": ")) << resp.error().message();
  EXPECT_TRUE(base::IsErrno(resp.error(), ECONNREFUSED)) << resp.error().message();
  EXPECT_TRUE(base::Is(resp.error(), kErrNotSent));
}

// The hook gets host and port from the URL and returns the address to connect to as text. Names
// under .invalid are reserved and do not resolve, so a reply shows that the hook's answer was
// used.
TEST(Client, RouteHookReachesHostsTheResolverDoesNotKnow) {
  RawServer server([](const Seen&) { return Ok("routed"); });
  std::string asked_host;
  int asked_port = 0;
  Client client({.route = [&](const std::string& host, int port) -> base::Result<std::string> {
    asked_host = host;
    asked_port = port;
    return "127.0.0.1:" + std::to_string(server.port());
  }});
  auto resp = client.Do({.url = "http://palvero-server.invalid:7070/mcp"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "routed");
  EXPECT_EQ(asked_host, "palvero-server.invalid");
  EXPECT_EQ(asked_port, 7070);
  // The request still names the host it was meant for.
  EXPECT_TRUE(server.seen().back().HasHeader("Host: palvero-server.invalid:7070"));

  // The hook sees an IPv6 host without its brackets, and 80 where the URL names no port.
  auto v6 = client.Do({.url = "http://[fd7a::1]/x"});
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(asked_host, "fd7a::1");
  EXPECT_EQ(asked_port, 80);

  Client failing({.route = [](const std::string&, int) -> base::Result<std::string> {
    return base::Error("no route to the tailnet");
  }});
  auto err = failing.Do({.url = "http://palvero-server.invalid/x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "GET http://palvero-server.invalid/x: route: no route to the tailnet");
}

// A dial hook that connects to the test server, whatever host it is asked for, and notes
// what it was asked.
struct DialToServer {
  int port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked;

  // The function holds a pointer to this object, so the object must outlive the clients that use
  // it. The lock covers the note only, not the dial that follows.
  DialFunc Func() {
    return [this](const std::string& host, int want, std::stop_token stop) {
      {
        std::lock_guard lock(mu);
        asked.emplace_back(host, want);
      }
      return os::DialTCP("127.0.0.1", port, "", stop, 5s);
    };
  }
};

TEST(Client, DialHookCarriesRequestsOverTheConnectionsItGives) {
  RawServer server([](const Seen&) { return Ok("dialled"); });
  DialToServer dial{.port = server.port()};
  // A proxy from the environment must not take the dialled connection elsewhere.
  os::Setenv("http_proxy", "http://127.0.0.1:1");
  os::Setenv("ALL_PROXY", "http://127.0.0.1:1");
  Client client({.dial = dial.Func()});
  auto first = client.Do({.url = "http://palvero-box.invalid:7070/a"});
  auto second =
      client.Do({.method = "POST", .url = "http://palvero-box.invalid:7070/b", .body = "x"});
  auto v6 = client.Do({.url = "http://[fd7a::1]/c"});
  // Cleared before the first assertion: ASSERT_TRUE leaves the test on failure, and the proxies
  // would stay set for the tests that follow.
  os::Unsetenv("http_proxy");
  os::Unsetenv("ALL_PROXY");
  for (const auto* resp : {&first, &second, &v6}) {
    ASSERT_TRUE(*resp) << resp->error().message();
    EXPECT_EQ((*resp)->body, "dialled");
  }
  // The second request reused the first one's connection; the host was never resolved.
  EXPECT_EQ(dial.asked, (std::vector<std::pair<std::string, int>>{{"palvero-box.invalid", 7070},
                                                                  {"fd7a::1", 80}}));
  // Two connections for three requests: one for palvero-box.invalid and one for the IPv6 host.
  EXPECT_EQ(server.accepted(), 2);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].line(), "POST /b HTTP/1.1");
  EXPECT_TRUE(seen[1].HasHeader("Host: palvero-box.invalid:7070")) << seen[1].head;
  // The brackets are back in the Host field, and no port follows because the URL names none.
  EXPECT_TRUE(seen[2].HasHeader("Host: [fd7a::1]")) << seen[2].head;
}

// An error the HTTP client knows nothing of. Finding it in the result with base::Is shows that the
// dial's error itself is carried along, not only its text.
inline constexpr base::Sentinel kErrNodeDown("tailnet node not connected yet");

TEST(Client, DialFailuresAreTheDialsOwnErrors) {
  int closed_port = 0;
  {
    // The server ends with this block and leaves the number of a port where it no longer listens.
    RawServer gone([](const Seen&) { return Ok(""); });
    closed_port = gone.port();
  }
  // The text checks the whole message, while matches looks for the cause inside the error.
  struct Case {
    const char* name;
    DialFunc dial;
    std::function<bool(const base::Error&)> matches;
    std::string text;
  };
  const Case cases[] = {
      {"sentinel",
       [](const std::string&, int, std::stop_token) -> base::Result<os::UniqueFd> {
         return kErrNodeDown;
       },
       [](const base::Error& e) { return base::Is(e, kErrNodeDown); },
       "GET http://box.invalid/x: tailnet node not connected yet"},
      {"refused",
       [closed_port](const std::string&, int, std::stop_token stop) {
         return os::DialTCP("127.0.0.1", closed_port, "", stop, 5s);
       },
       [](const base::Error& e) { return base::IsErrno(e, ECONNREFUSED); },
       "GET http://box.invalid/x: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connection refused"},
      {"no descriptor",
       [](const std::string&, int, std::stop_token) -> base::Result<os::UniqueFd> {
         // A success that holds no descriptor. There is no cause to look for, so matches accepts
         // any error and the text decides.
         return os::UniqueFd();
       },
       [](const base::Error&) { return true; },
       "GET http://box.invalid/x: dial gave no connection"},
  };
  for (const Case& c : cases) {
    Client client({.dial = c.dial});
    auto resp = client.Do({.url = "http://box.invalid/x"});
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().message(), c.text) << c.name;
    EXPECT_TRUE(c.matches(resp.error())) << c.name << ": " << resp.error().message();
    EXPECT_TRUE(base::Is(resp.error(), kErrNotSent)) << c.name;
  }
}

TEST(Client, StopWakesAWaitingDial) {
  std::promise<void> dialling;
  Client client(
      {.dial = [&](const std::string&, int, std::stop_token stop) -> base::Result<os::UniqueFd> {
        // Tells the test that the dial has begun. set_value throws when called twice, so the hook
        // may run only once.
        dialling.set_value();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The condition is constantly false, so only the stop token can end this wait.
        cv.wait(lock, stop, [] { return false; });
        return base::Error("dial stopped");
      }});
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return client.Do({.url = "http://box.invalid/wait"}, stop.get_token());
  });
  ASSERT_EQ(dialling.get_future().wait_for(10s), std::future_status::ready);
  stop.request_stop();
  auto resp = result.get();
  ASSERT_FALSE(resp);
  // The dial itself says "dial stopped", but the caller must see the cancellation it asked for.
  EXPECT_TRUE(base::Is(resp.error(), kErrCanceled)) << resp.error().message();
}

TEST(Client, RefusesHeaderInjectionAndOtherSchemes) {
  RawServer server([](const Seen&) { return Ok("x"); });
  Client client;
  Request req{.url = server.url("/")};
  req.header.Set("X-Name", "a\r\nX-Injected: yes");
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + server.url("/") + ": invalid header field \"X-Name\"");
  // The refusal comes before a request goes out, so the server has noted nothing.
  EXPECT_TRUE(server.seen().empty());

  // libcurl can read local files through file: URLs, so refusing this one takes a rule on schemes.
  auto file = client.Do({.url = "file:///etc/passwd"});
  EXPECT_FALSE(file);
}

// Only user information before the host goes. The @ in /a@b belongs to the path and stays, and
// text that is not a URL comes back unchanged.
TEST(RedactURL, DropsUserInformation) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://user:pw@host:1/p?q#f", "http://host:1/p?q#f"},
      {"https://host/a@b", "https://host/a@b"},
      {"http://host", "http://host"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace palvero::httpc
