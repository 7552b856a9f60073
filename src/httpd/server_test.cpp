#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "http/host.h"
#include "httpd/exchange.h"
#include "httpd/httpd.h"
#include "httpd/test_exchange.h"
#include "os/file.h"
#include "testing/eventually.h"
#include "testing/listener_fault.h"
#include "testing/raw_http.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::RawConn;
using testing::RawReply;

// Every wait in these tests is bounded by this; none of them measures time.
constexpr auto kWait = 10s;

std::string Get(std::string_view path, std::string_view extra = "") {
  return base::Sprintf("GET %s HTTP/1.1\r\nHost: test\r\n%s\r\n", path, extra);
}

// Exchanges a handler parked, for the test thread to finish.
class Parked {
 public:
  void Add(const ExchangePtr& ex) {
    std::lock_guard lk(mu_);
    list_.push_back(ex);
    cv_.notify_all();
  }
  // Waits until n exchanges are parked; false on time-out.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return list_.size() >= n; });
  }
  std::vector<ExchangePtr> Take() {
    std::lock_guard lk(mu_);
    return std::move(list_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ExchangePtr> list_;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, Options o = {}) {
    server_ = std::make_unique<Server>(std::move(h), o);
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    addr_ = *addr;
    server_->Start();
  }
  // A server whose handler parks every exchange in `parked`.
  void StartParking(Parked& parked, Options o = {}) {
    StartServer(
        [&parked](const ExchangePtr& ex) {
          ex->Defer();
          parked.Add(ex);
        },
        o);
  }
  // n connections, the i-th with its request for prefix + i sent.
  std::vector<std::unique_ptr<RawConn>> SendEach(size_t n, const std::string& prefix) {
    std::vector<std::unique_ptr<RawConn>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<RawConn>(addr_));
      EXPECT_TRUE(out.back()->connected());
      EXPECT_TRUE(out.back()->Send(Get(prefix + std::to_string(i))));
    }
    return out;
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(2s);
  }
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  StartServer([&](const ExchangePtr& ex) {
    {
      std::lock_guard lk(mu);
      remotes.push_back(ex->request().remote_addr);
    }
    Reply(ex, 200, "text/plain", "path=" + ex->request().path);
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/r" + std::to_string(i))));
    RawReply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "path=/r" + std::to_string(i));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.HasHeader("Connection"));
    EXPECT_TRUE(r.HasHeader("Date"));
  }
  // Two requests sent at once are answered in order on the same connection.
  ASSERT_TRUE(c.Send(Get("/p1") + Get("/p2")));
  EXPECT_EQ(c.Read().body, "path=/p1");
  EXPECT_EQ(c.Read().body, "path=/p2");
  std::lock_guard lk(mu);
  ASSERT_EQ(remotes.size(), 5u);
  for (const auto& r : remotes) EXPECT_EQ(r, remotes.front());
  EXPECT_TRUE(remotes.front().starts_with("127.0.0.1:"));
}

TEST_F(ServerTest, RequestFields) {
  std::promise<Request> seen;
  StartServer([&](const ExchangePtr& ex) {
    seen.set_value(ex->request());
    ex->Finish();
  });
  RawConn c(addr_);
  ASSERT_TRUE(
      c.Send("POST /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nHost: pc1:7070\r\nX-Two: 1\r\n"
             "x-two: 2\r\nContent-Length: 5\r\n\r\nhello"));
  RawReply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  Request req = seen.get_future().get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(req.path, "/a b/c/d");
  EXPECT_EQ(req.raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(req.raw_query, "x=1&y=%41");
  EXPECT_EQ(req.host, "pc1:7070");
  EXPECT_EQ(req.header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.body, "hello");
  EXPECT_FALSE(req.body_too_large);
  EXPECT_EQ(req.local_addr, addr_);
  EXPECT_EQ(http::HostOf(req.remote_addr), "127.0.0.1");
}

TEST_F(ServerTest, ConnectionEnds) {
  StartServer([](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", "hi"); });
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n"},
      {"http/1.0 asking to keep alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"connection close", Get("/", "Connection: close\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn client(addr_);
    ASSERT_TRUE(client.Send(c.request));
    RawReply r = client.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(ServerTest, HeaderAndIdleTimeOuts) {
  std::atomic<int> calls{0};
  Options o;
  o.read_header_timeout = 200ms;
  o.idle_timeout = 300ms;
  StartServer(
      [&](const ExchangePtr& ex) {
        ++calls;
        Reply(ex, 200, "text/plain", "ok");
      },
      o);
  {
    RawConn silent(addr_);  // never sends a byte
    EXPECT_TRUE(silent.WaitClosed());
  }
  {
    RawConn slow(addr_);  // a header that never ends
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: test\r\n"));
    EXPECT_TRUE(slow.WaitClosed());
  }
  {
    RawConn idle(addr_);  // one reply, then nothing
    ASSERT_TRUE(idle.Send(Get("/")));
    EXPECT_EQ(idle.Read().status, 200);
    EXPECT_TRUE(idle.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, BodyLimit) {
  struct Seen {
    size_t size;
    bool too_large;
    std::string body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  Options o;
  o.max_body_bytes = 1000;
  StartServer(
      [&](const ExchangePtr& ex) {
        {
          std::lock_guard lk(mu);
          seen.push_back(
              {ex->request().body.size(), ex->request().body_too_large, ex->request().body});
        }
        Reply(ex, ex->request().body_too_large ? 413 : 200, "text/plain", "done");
      },
      o);
  std::string big(5000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto chunked = [&](size_t n) {
    std::string out;
    for (size_t at = 0; at < n; at += 700) {
      size_t len = std::min<size_t>(700, n - at);
      out += base::Sprintf("%x\r\n", len) + big.substr(at, len) + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    size_t sent;
    bool too_large;
  } cases[] = {
      {"at the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + big.substr(0, 1000), 1000,
       false},
      {"one byte over",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + big.substr(0, 1001), 1001,
       true},
      {"far over", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + big, 5000, true},
      {"chunked within",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(1000), 1000,
       false},
      {"chunked over",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(5000), 5000,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    RawConn client(addr_);
    ASSERT_TRUE(client.Send(c.request));
    RawReply r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.too_large ? 413 : 200);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].too_large, c.too_large);
      EXPECT_EQ(seen[0].size, std::min<size_t>(c.sent, 1000));
      EXPECT_EQ(seen[0].body, big.substr(0, std::min<size_t>(c.sent, 1000)));  // the first bytes
    }
    if (c.too_large) {
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
    } else {
      ASSERT_TRUE(client.Send(Get("/again")));  // still usable
      EXPECT_EQ(client.Read().status, 200);
    }
  }
}

// A body must keep coming once its header is in: one that stalls or trickles is answered 408
// and its connection closes, while the server goes on answering others; one that keeps pace
// is served.
TEST_F(ServerTest, BodiesThatFallBehindAreCut) {
  Options o;
  o.body_grace = 300ms;
  o.min_body_rate = 1000;  // bytes a second
  o.body_stall_timeout = 1s;
  std::atomic<int> bodies{0};
  StartServer(
      [&](const ExchangePtr& ex) {
        if (!ex->request().body.empty()) ++bodies;
        Reply(ex, 200, "text/plain", std::to_string(ex->request().body.size()));
      },
      o);
  const std::string head = "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  struct Case {
    std::string name;
    std::function<void(RawConn&, const std::atomic<bool>&)> send;
  } cases[] = {
      {"stalled after the header",
       [&](RawConn& c, const std::atomic<bool>&) { c.Send(head + "100\r\n\r\n"); }},
      {"stalled after some bytes (the rate would allow more time)",
       [&](RawConn& c, const std::atomic<bool>&) {
         c.Send(head + "100000\r\n\r\n" + std::string(20000, 'x'));
       }},
      {"trickled a byte at a time",
       [&](RawConn& c, const std::atomic<bool>& done) {
         c.Send(head + "1000\r\n\r\n");
         for (int i = 0; i < 100 && !done; ++i) {
           if (!c.Send("x")) break;
           std::this_thread::sleep_for(50ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn slow(addr_);
    std::atomic<bool> done{false};
    std::thread sender([&] { c.send(slow, done); });
    // Meanwhile the server answers everyone else at once.
    RawConn other(addr_);
    ASSERT_TRUE(other.Send(Get("/health")));
    EXPECT_EQ(other.Read().status, 200);
    RawReply r = slow.Read();
    done = true;
    sender.join();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(slow.WaitClosed());
  }
  EXPECT_EQ(bodies.load(), 0);

  // A body that keeps pace (5 kB a second) is read whole, however long it takes.
  RawConn steady(addr_);
  ASSERT_TRUE(steady.Send(head + "3000\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(steady.Send(std::string(1000, 'y')));
  }
  RawReply r = steady.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3000");
}

// The bodies in flight share one budget: a body that would pass it is answered 503, while it
// grows or before its first byte, the others are served, and what a served body held is free
// again once its exchange is done.
TEST_F(ServerTest, BodiesShareOneBudget) {
  Options o;
  o.max_inflight_body_bytes = 1 << 20;
  Parked parked;
  StartServer(
      [&](const ExchangePtr& ex) {
        if (ex->request().path == "/park") {
          ex->Defer();
          parked.Add(ex);
          return;
        }
        Reply(ex, 200, "text/plain", std::to_string(ex->request().body.size()));
      },
      o);
  auto post = [&](std::string_view path, size_t size) {
    return base::Sprintf("POST %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n", path, size) +
           std::string(size, 'z');
  };
  auto refused = [&](size_t size) {
    RawConn c(addr_);
    c.Send(post("/b", size));
    RawReply r = c.Read();
    return r.status == 503 && c.WaitClosed();
  };
  // 900 KiB held by a parked exchange: a body of 600 KiB no longer fits as it grows.
  RawConn first(addr_);
  ASSERT_TRUE(first.Send(post("/park", 900 * 1024)));
  ASSERT_TRUE(parked.WaitFor(1));
  EXPECT_TRUE(refused(600 * 1024));
  // With 100 KiB more held, a body of 64 KiB gets no room for its first bytes.
  RawConn second(addr_);
  ASSERT_TRUE(second.Send(post("/park", 100 * 1024)));
  ASSERT_TRUE(parked.WaitFor(2));
  EXPECT_TRUE(refused(64 * 1024));
  // Small bodies still fit.
  RawConn small(addr_);
  ASSERT_TRUE(small.Send(post("/b", 5)));
  EXPECT_EQ(small.Read().body, "5");
  // Once the parked replies are done, what their bodies held is free.
  for (auto& ex : parked.Take()) Reply(ex, 200, "text/plain", "parked");
  EXPECT_EQ(first.Read().body, "parked");
  EXPECT_EQ(second.Read().body, "parked");
  EXPECT_TRUE(Eventually([&] {
    RawConn again(addr_);
    again.Send(post("/b", 1000 * 1024));
    return again.Read().body == std::to_string(1000 * 1024);
  }));
}

// Room for a body is taken as its bytes come, not for the length its header declares: fifty
// connections that each declared 10 MiB and sent a byte fit in a budget of 8 MiB, where one
// room taken ahead would not.
TEST_F(ServerTest, DeclaredLengthsReserveNothingAhead) {
  Options o;
  o.max_inflight_body_bytes = 8 << 20;
  o.body_grace = 60s;
  o.body_stall_timeout = 60s;
  StartServer([](const ExchangePtr& ex) { ex->Finish(); }, o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 50; ++i) {
    conns.push_back(std::make_unique<RawConn>(addr_));
    ASSERT_TRUE(
        conns.back()->Send("PUT /chunk HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\nx"));
  }
  // Every one is read past its first byte before the server is asked anything else.
  RawConn probe(addr_);
  ASSERT_TRUE(probe.Send(Get("/")));
  EXPECT_EQ(probe.Read().status, 200);
  for (auto& c : conns) {
    RawReply nothing = c->Read(false, 20ms);
    EXPECT_EQ(nothing.status, 0) << "no connection was refused its room";
  }
}

// The bytes as runs of one byte, "a3;b2;".
std::string Runs(std::string_view body) {
  std::string runs;
  for (size_t i = 0; i < body.size();) {
    size_t j = body.find_first_not_of(body[i], i);
    if (j == std::string::npos) j = body.size();
    runs += base::Sprintf("%c%d;", body[i], j - i);
    i = j;
  }
  return runs;
}

// Large bodies in a run are read into the room of the one before (an upload's chunks), each
// holding exactly its own bytes; rooms no body takes are let go after idle seconds.
TEST_F(ServerTest, LargeBodiesReuseTheRoomBefore) {
  std::mutex mu;
  std::vector<const char*> rooms;
  StartServer([&](const ExchangePtr& ex) {
    const std::string& body = ex->request().body;
    {
      std::lock_guard lk(mu);
      rooms.push_back(body.data());
    }
    // What the body holds: a longer body before must leave no tail.
    Reply(ex, 200, "text/plain", Runs(body));
  });
  auto put = [](char c, size_t n) {
    return base::Sprintf("PUT /c HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n", n) +
           std::string(n, c);
  };
  struct Case {
    char fill;
    size_t size;
    size_t kept_after;  // rooms kept once the exchange is gone, just after its reply
  };
  const std::vector<Case> cases = {{'a', 3 << 20, 1},
                                   {'b', (2 << 20) + 17, 1},
                                   {'c', 3 << 20, 1},
                                   {'d', 100, 1},
                                   {'e', 9 << 20, 2}};
  RawConn c(addr_);
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(put(k.fill, k.size)));
    EXPECT_EQ(c.Read().body, base::Sprintf("%c%d;", k.fill, k.size));
    EXPECT_TRUE(Eventually([&] { return server_->kept_body_rooms() == k.kept_after; })) << k.fill;
  }
  ASSERT_EQ(rooms.size(), cases.size());
  EXPECT_EQ(rooms[1], rooms[0]) << "a shorter body after a larger one takes its room";
  EXPECT_EQ(rooms[2], rooms[0]);
  EXPECT_NE(rooms[3], rooms[0]) << "a small body keeps to the heap";
  EXPECT_NE(rooms[4], rooms[0]) << "a room too small for the body's length is not taken";
  EXPECT_TRUE(Eventually([&] { return server_->kept_body_rooms() == 0; }, kWait));
}

// What handlers of streamed bodies report, in order, for the test thread to wait on.
class Reports {
 public:
  void Push(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The next report; empty on time-out.
  std::string Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return !items_.empty(); })) return {};
    std::string s = std::move(items_.front());
    items_.erase(items_.begin());
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A body whose request the options stream reaches its handler before it is in: the handler
// takes the bytes as they come, its reply goes out once the body is whole, and the
// connection goes on with the bytes after it. A body that will not be whole (the client
// leaves, or stalls) ends the handler's wait with kErrBodyIncomplete; bodies past the
// streaming places are read whole first.
TEST_F(ServerTest, StreamedBodiesReachTheirHandlerAsTheyArrive) {
  Options o;
  o.body_grace = 500ms;
  o.min_body_rate = 0;
  o.body_stall_timeout = 500ms;
  o.max_streamed_bodies = 1;
  o.stream_body = [](const Request& req) { return req.path.starts_with("/s/"); };
  Reports reports;
  StartServer(
      [&](const ExchangePtr& ex) {
        const std::string& path = ex->request().path;
        if (path == "/s/early") {
          Reply(ex, 200, "text/plain", "early");
          reports.Push("replied");
          return;
        }
        if (!path.starts_with("/s/")) {
          return Reply(ex, 200, "text/plain", Runs(ex->request().body));
        }
        auto first = ex->AwaitBody(1);
        reports.Push(base::Sprintf("first %d of %d, in the request %d",
                                   first ? static_cast<int64_t>(first->size()) : -1,
                                   ex->body_size(), ex->request().body.size()));
        auto whole = ex->AwaitBody(ex->body_size());
        if (!whole) {
          reports.Push(whole.error().message());
          return Reply(ex, 500, "text/plain", "");
        }
        Reply(ex, 200, "text/plain", Runs(*whole));
      },
      o);
  auto head = [](std::string_view path, size_t size) {
    return base::Sprintf("PUT %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n", path, size);
  };
  constexpr size_t kSize = 3 << 20;
  const std::string body = std::string(kSize / 2, 'a') + std::string(kSize / 2, 'b');

  // Half the body, then the handler's first bytes, then the rest with the next request
  // right behind it.
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(head("/s/one", kSize) + body.substr(0, 1000)));
  const std::string first = reports.Next();
  EXPECT_TRUE(first.starts_with("first ")) << first;
  EXPECT_TRUE(first.ends_with(base::Sprintf(" of %d, in the request 0", kSize))) << first;
  EXPECT_NE(first, base::Sprintf("first %d of %d, in the request 0", kSize, kSize));
  ASSERT_TRUE(c.Send(body.substr(1000) + Get("/after")));
  EXPECT_EQ(c.Read().body, base::Sprintf("a%d;b%d;", kSize / 2, kSize / 2));
  RawReply after = c.Read();
  EXPECT_EQ(after.status, 200) << "the bytes after the body are the next request";

  // A handler that answers before the body is in: the reply waits for the body, and the
  // streaming place is free for another body meanwhile.
  ASSERT_TRUE(c.Send(head("/s/early", 2000) + std::string(1000, 'x')));
  EXPECT_EQ(reports.Next(), "replied");
  EXPECT_EQ(c.Read(false, 100ms).status, 0) << "nothing before the body is whole";
  {
    RawConn meanwhile(addr_);
    ASSERT_TRUE(meanwhile.Send(head("/s/meanwhile", 2) + "m"));
    EXPECT_EQ(reports.Next(), "first 1 of 2, in the request 0");
    ASSERT_TRUE(meanwhile.Send("n"));
    EXPECT_EQ(meanwhile.Read().body, "m1;n1;");
  }
  ASSERT_TRUE(c.Send(std::string(1000, 'x') + Get("/again")));
  EXPECT_EQ(c.Read().body, "early");
  EXPECT_EQ(c.Read().status, 200);

  // With the one streaming place taken, a second body is read whole before its handler.
  {
    RawConn holder(addr_);
    ASSERT_TRUE(holder.Send(head("/s/held", 100) + "y"));
    EXPECT_EQ(reports.Next(), "first 1 of 100, in the request 0");
    RawConn other(addr_);
    ASSERT_TRUE(other.Send(head("/s/other", 10) + "zzzzzzzzzz"));
    EXPECT_EQ(reports.Next(), "first 10 of 10, in the request 10");
    EXPECT_EQ(other.Read().body, "z10;");
    holder.Close();
    EXPECT_EQ(reports.Next(), std::string(kErrBodyIncomplete.text())) << "the client left";
  }

  // A body that stalls is answered 408, and its handler learns that the rest will not come.
  RawConn stalled(addr_);
  ASSERT_TRUE(stalled.Send(head("/s/stalled", 100) + "q"));
  EXPECT_EQ(reports.Next(), "first 1 of 100, in the request 0");
  EXPECT_EQ(reports.Next(), std::string(kErrBodyIncomplete.text()));
  RawReply cut = stalled.Read();
  EXPECT_EQ(cut.status, 408);
  EXPECT_TRUE(stalled.WaitClosed());

  // The place is free again: a new body streams, also one whose client waits to be asked.
  RawConn last(addr_);
  ASSERT_TRUE(last.Send(head("/s/last", 4) + "ab"));
  EXPECT_EQ(reports.Next(), "first 2 of 4, in the request 0");
  ASSERT_TRUE(last.Send("cd"));
  EXPECT_EQ(last.Read().body, "a1;b1;c1;d1;");
  ASSERT_TRUE(last.Send(
      "PUT /s/asked HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(last.Read().status, 100);
  ASSERT_TRUE(last.Send("e"));
  EXPECT_EQ(reports.Next(), "first 1 of 3, in the request 0");
  ASSERT_TRUE(last.Send("fg"));
  EXPECT_EQ(last.Read().body, "e1;f1;g1;");
}

TEST(SpareRooms, KeepsAFewLargeRoomsAndGivesTheSmallestThatFits) {
  using C = SpareRooms::Clock;
  SpareRooms rooms;
  auto room = [](size_t n) {
    std::string s;
    s.reserve(n);
    s = "stale";
    return s;
  };
  const C::time_point t0 = C::now();
  EXPECT_FALSE(rooms.Keep(room(SpareRooms::kLeast - 1), t0)) << "small rooms are not kept";
  EXPECT_EQ(rooms.count(), 0u);
  EXPECT_TRUE(rooms.Keep(room(4 << 20), t0)) << "the first kept room says so";
  EXPECT_FALSE(rooms.Keep(room(2 << 20), t0 + 1s));
  EXPECT_FALSE(rooms.Keep(room(8 << 20), t0 + 2s));
  std::string got = rooms.Take(3 << 20);
  EXPECT_GE(got.capacity(), size_t{4} << 20);
  EXPECT_LT(got.capacity(), size_t{8} << 20) << "the smallest room that fits";
  EXPECT_TRUE(got.empty()) << "a kept room comes back empty";
  EXPECT_EQ(rooms.Take(16 << 20).capacity(), std::string().capacity());
  // Past the most kept, the oldest goes.
  for (int i = 0; i < 4; ++i) rooms.Keep(room(2 << 20), t0 + 3s + std::chrono::seconds(i));
  EXPECT_EQ(rooms.count(), SpareRooms::kMost);
  EXPECT_LT(rooms.Take(5 << 20).capacity(), size_t{5} << 20) << "the 8 MiB room was oldest";
  EXPECT_TRUE(rooms.DropKeptBefore(t0 + 5s));
  EXPECT_EQ(rooms.count(), 2u);
  EXPECT_FALSE(rooms.DropKeptBefore(C::time_point::max()));
  EXPECT_EQ(rooms.count(), 0u);
}

// RFC 9112: an empty line before a request line is ignored, also one that comes in pieces,
// between pipelined requests, or as the last thing before the connection ends.
TEST_F(ServerTest, EmptyLinesBeforeARequestAreIgnored) {
  StartServer([](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", ex->request().path); });
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> paths;
  } cases[] = {
      {"CRLF", {"\r\n" + Get("/a")}, {"/a"}},
      {"LF", {"\n" + Get("/a")}, {"/a"}},
      {"several", {"\r\n\r\n\n" + Get("/a")}, {"/a"}},
      {"in pieces", {"\r", "\n", Get("/a")}, {"/a"}},
      {"between pipelined requests", {Get("/a") + "\r\n" + Get("/b")}, {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(addr_);
    conn.NoDelay();
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(conn.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string& path : c.paths) {
      RawReply r = conn.Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, path);
    }
  }
  // Empty lines without end are no request: the header's limit ends them.
  RawConn endless(addr_);
  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "\r\n";
  endless.Send(lines);
  EXPECT_EQ(endless.Read().status, 400);
  EXPECT_TRUE(endless.WaitClosed());
}

// Bodies given up by the handler and bytes shared with other replies go out as written,
// after a flush too, and never for HEAD.
TEST_F(ServerTest, OwnedAndSharedBodies) {
  auto shared = std::make_shared<const std::string>(300 * 1024, 's');
  // Larger than a socket takes at once, with bytes that differ by position: a write that
  // resumes at the wrong place shows.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  StartServer([&](const ExchangePtr& ex) {
    if (ex->request().path == "/big") {
      ex->Write("x");
      ex->WriteOwned(big);
      ex->Finish();
      return;
    }
    if (ex->request().path == "/stream") {
      ex->Write("head ");
      ex->Flush();
    }
    ex->WriteOwned(std::string(200 * 1024, 'o'));
    ex->WriteShared(shared);
    ex->WriteOwned("small");
    ex->Finish();
  });
  const std::string want = std::string(200 * 1024, 'o') + *shared + "small";
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/whole")));
  RawReply whole = c.Read();
  EXPECT_EQ(whole.body, want);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(want.size()));
  ASSERT_TRUE(c.Send(Get("/stream")));
  RawReply flushed = c.Read();  // chunked, or whole when the flush went out with the rest
  EXPECT_EQ(flushed.body, "head " + want);
  ASSERT_TRUE(c.Send("HEAD /whole HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawReply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(c.Send(Get("/whole")));
  EXPECT_EQ(c.Read().body, want);  // still in step
  ASSERT_TRUE(c.Send(Get("/big")));
  RawReply large = c.Read();
  EXPECT_EQ(large.body.size(), big.size() + 1);
  EXPECT_TRUE(large.body == "x" + big);
  EXPECT_TRUE(Eventually([&] { return shared.use_count() == 1; }))
      << "no reply keeps the shared bytes once sent";
}

TEST_F(ServerTest, ExpectContinue) {
  std::promise<std::string> body;
  StartServer([&](const ExchangePtr& ex) {
    body.set_value(ex->request().body);
    ex->Finish();
  });
  RawConn c(addr_);
  ASSERT_TRUE(
      c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  RawReply interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("data"));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(body.get_future().get(), "data");
}

TEST_F(ServerTest, MalformedRequests) {
  std::atomic<int> calls{0};
  StartServer([&](const ExchangePtr& ex) {
    ++calls;
    ex->Finish();
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn client(addr_);
    client.Send(c.request);
    RawReply r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, DeferredExchangesHoldNoThread) {
  Parked parked;
  Options o;
  o.handler_threads = 1;
  StartServer(
      [&](const ExchangePtr& ex) {
        ex->Defer();
        parked.Add(ex);
      },
      o);
  RawConn a(addr_), b(addr_);
  ASSERT_TRUE(a.Send(Get("/a")));
  ASSERT_TRUE(b.Send(Get("/b")));
  // Both handlers ran on the one handler thread: the first parked exchange did not keep it.
  ASSERT_TRUE(parked.WaitFor(2));
  auto list = parked.Take();
  std::thread finisher([list] {
    for (const auto& ex : list) {
      ex->header().Set("X-Path", ex->request().path);
      ex->Write("late ");
      ex->Write("reply");
      ex->Finish();
      ex->Finish();  // idempotent
      EXPECT_TRUE(ex->finished());
    }
  });
  finisher.join();
  for (RawConn* c : {&a, &b}) {
    RawReply r = c->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late reply");
    EXPECT_EQ(r.Header("Content-Length"), "10");
  }
  // A finished exchange's token is stopped too.
  for (const auto& ex : list) {
    EXPECT_TRUE(Eventually([&] { return ex->stop_token().stop_requested(); }));
  }
}

TEST_F(ServerTest, AfterRunsUnlessFinished) {
  std::atomic<bool> ran_after_finish{false};
  StartServer([&](const ExchangePtr& ex) {
    if (ex->request().path == "/timer") {
      ex->Defer();
      ex->After(20ms, [ex] { Reply(ex, 200, "text/plain", "from timer"); });
      return;
    }
    Reply(ex, 200, "text/plain", "now");
    ex->After(1ms, [&] { ran_after_finish = true; });
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/timer")));
  EXPECT_EQ(c.Read().body, "from timer");
  ASSERT_TRUE(c.Send(Get("/now")));
  EXPECT_EQ(c.Read().body, "now");
  ASSERT_TRUE(c.Send(Get("/timer")));  // the timer of a later exchange still works
  EXPECT_EQ(c.Read().body, "from timer");
  EXPECT_FALSE(ran_after_finish.load());
}

TEST_F(ServerTest, ClientGoingAwayStopsTheExchange) {
  struct Watch {
    std::atomic<bool> stopped{false};
    std::promise<int> finished;
  };
  auto watch = std::make_shared<Watch>();
  Parked parked;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  std::mutex mu;
  StartServer([&](const ExchangePtr& ex) {
    ex->Defer();
    {
      std::lock_guard lk(mu);
      callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          ex->stop_token(), std::function<void()>([watch] { watch->stopped = true; })));
    }
    ex->OnFinish([watch](int status) { watch->finished.set_value(status); });
    parked.Add(ex);
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    watch->stopped = false;
    watch->finished = std::promise<int>();
    auto finished = watch->finished.get_future();
    {
      RawConn c(addr_);
      ASSERT_TRUE(c.Send(Get("/wait")));
      ASSERT_TRUE(parked.WaitFor(1));
      EXPECT_FALSE(watch->stopped.load());
      if (reset) {
        c.Reset();
      } else {
        c.Close();
      }
    }
    EXPECT_TRUE(Eventually([&] { return watch->stopped.load(); }));
    auto list = parked.Take();
    ASSERT_EQ(list.size(), 1u);
    list[0]->WriteHeader(204);
    list[0]->Finish();  // finishing an exchange whose client left is harmless
    ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
    // A reset abandons the exchange at once; after an orderly close the reply may still go.
    EXPECT_EQ(finished.get(), reset ? 200 : 204);
  }
  std::lock_guard lk(mu);
  callbacks.clear();
}

TEST_F(ServerTest, CancelRequestsStopsOpenAndLaterExchanges) {
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    ex->Defer();
    parked.Add(ex);
  });
  RawConn a(addr_);
  ASSERT_TRUE(a.Send(Get("/a")));
  ASSERT_TRUE(parked.WaitFor(1));
  auto first = parked.Take();
  EXPECT_FALSE(first[0]->stop_token().stop_requested());
  server_->CancelRequests();
  EXPECT_TRUE(first[0]->stop_token().stop_requested());
  // The request context is cancelled for good: a request that arrives later starts stopped.
  RawConn b(addr_);
  ASSERT_TRUE(b.Send(Get("/b")));
  ASSERT_TRUE(parked.WaitFor(1));
  auto second = parked.Take();
  EXPECT_TRUE(second[0]->stop_token().stop_requested());
  // Cancelled exchanges can still answer.
  Reply(first[0], 503, "text/plain", "stopping");
  Reply(second[0], 503, "text/plain", "stopping");
  EXPECT_EQ(a.Read().status, 503);
  EXPECT_EQ(b.Read().status, 503);
}

TEST_F(ServerTest, StreamingIsChunkedAndFlushed) {
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    ex->Defer();
    ex->header().Set("Content-Type", "text/plain");
    ex->WriteHeader(202);
    ex->header().Set("X-Late", "ignored");  // after WriteHeader: no effect
    ex->Write("part1");
    ex->Flush();
    parked.Add(ex);
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/stream")));
  auto deadline = Clock::now() + kWait;
  std::string head;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", head, deadline));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("X-Late"), std::string::npos);
  std::string first;
  ASSERT_TRUE(c.ReadUntil("part1\r\n", first, deadline));  // arrives before the reply ends
  EXPECT_EQ(first, "5\r\npart1\r\n");
  ASSERT_TRUE(parked.WaitFor(1));
  auto ex = parked.Take()[0];
  ex->Write("second part");
  ex->Finish();
  std::string rest;
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", rest, deadline));
  EXPECT_EQ(rest, "b\r\nsecond part\r\n0\r\n\r\n");
  ASSERT_TRUE(c.Send(Get("/stream")));  // the connection stays usable
  ASSERT_TRUE(c.ReadUntil("part1\r\n", first, deadline));
  ASSERT_TRUE(parked.WaitFor(1));
  parked.Take()[0]->Finish();
}

TEST_F(ServerTest, ServerSentEvents) {
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    ex->Defer();
    ex->header().Set("Cache-Control", "no-cache");
    parked.Add(ex);
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/events")));
  ASSERT_TRUE(parked.WaitFor(1));
  auto ex = parked.Take()[0];
  auto deadline = Clock::now() + kWait;
  std::thread sender([ex] {
    SseStream sse(ex);
    sse.Send("message", "hello\nworld");
  });
  sender.join();
  std::string head, event;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", head, deadline));
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  ASSERT_TRUE(c.ReadUntil("\n\n\r\n", event, deadline));
  EXPECT_EQ(event, "28\r\nevent: message\ndata: hello\ndata: world\n\n\r\n");
  SseStream(ex).Comment("ping");
  ASSERT_TRUE(c.ReadUntil("\n\n\r\n", event, deadline));
  EXPECT_EQ(event, "8\r\n: ping\n\n\r\n");
  ex->Finish();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", event, deadline));
}

TEST_F(ServerTest, HeadAndStatusWithoutBody) {
  StartServer([](const ExchangePtr& ex) {
    if (ex->request().path == "/empty") {
      ex->WriteHeader(204);
      ex->Write("dropped");
      return;
    }
    ex->Write("hello");
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawReply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");  // what a GET would carry
  ASSERT_TRUE(c.Send(Get("/empty")));
  RawReply empty = c.Read();
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.HasHeader("Content-Length"));
  // No body bytes went out with either: the next reply starts right away.
  ASSERT_TRUE(c.Send(Get("/")));
  RawReply get = c.Read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST_F(ServerTest, ReplyFramingIsSafe) {
  StartServer([](const ExchangePtr& ex) {
    const std::string& p = ex->request().path;
    if (p == "/inject") {
      ex->header().Set("X-Name", "a\r\nX-Evil: 1");
      ex->header().Set("Bad Name", "x");
      Reply(ex, 200, "text/plain", "ok");
    } else if (p == "/longer") {
      ex->header().Set("Content-Length", "3");
      ex->Write("abcdef");  // more than declared: cut at the declared length
    } else if (p == "/shorter") {
      ex->header().Set("Content-Length", "10");
      ex->Write("abc");
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/status") {
      ex->WriteHeader(42);
    } else {
      Reply(ex, 200, "text/plain", "fine");
    }
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/inject")));
  RawReply inj = c.Read();
  EXPECT_EQ(inj.Header("X-Name"), "a  X-Evil: 1");
  EXPECT_FALSE(inj.HasHeader("X-Evil"));
  EXPECT_EQ(inj.head.find("Bad Name"), std::string::npos);
  ASSERT_TRUE(c.Send(Get("/longer")));
  EXPECT_EQ(c.Read().body, "abc");
  ASSERT_TRUE(c.Send(Get("/throw")));
  EXPECT_EQ(c.Read().status, 500);
  ASSERT_TRUE(c.Send(Get("/status")));
  EXPECT_EQ(c.Read().status, 500);
  ASSERT_TRUE(c.Send(Get("/next")));
  EXPECT_EQ(c.Read().body, "fine");
  // A reply shorter than it said can only end with the connection.
  ASSERT_TRUE(c.Send(Get("/shorter")));
  EXPECT_TRUE(c.WaitClosed());
}

class FileTest : public ServerTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  static unsigned char Pattern(uint64_t i) {
    return static_cast<unsigned char>((i * 131 + i / 4093) % 251);
  }
  std::string MakeFile(const std::string& name, uint64_t size) {
    std::string path = dir_ / name;
    auto out = os::OpenWrite(path, 0644);
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return path;
    std::string block;
    for (uint64_t at = 0; at < size; at += block.size()) {
      block.clear();
      for (uint64_t i = at; i < std::min<uint64_t>(size, at + (1 << 20)); ++i)
        block += static_cast<char>(Pattern(i));
      EXPECT_TRUE(os::WriteAll(out->get(), block));
    }
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(FileTest, LargeFileIsStreamed) {
  constexpr uint64_t kSize = 50ull << 20;
  std::string path = MakeFile("big", kSize);
  StartServer([&](const ExchangePtr& ex) {
    int fd = OpenForReply(path);
    ex->WriteFile(fd, 0, kSize);
  });
  const int64_t before = testing::PeakResidentKiB();
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/big")));
  std::string head;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", head, Clock::now() + kWait));
  EXPECT_NE(head.find("Content-Length: 52428800\r\n"), std::string::npos);
  uint64_t wrong = 0;
  uint64_t got = c.Stream(kSize, [&](std::string_view piece, uint64_t at) {
    for (size_t i = 0; i < piece.size(); ++i) {
      wrong += static_cast<unsigned char>(piece[i]) != Pattern(at + i);
    }
  });
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(wrong, 0u);
  // Streamed from the file, not loaded: the process grew by far less than the file.
  EXPECT_LT(testing::PeakResidentKiB() - before, 20 * 1024);
}

TEST_F(FileTest, FilePiecesAndChunks) {
  std::string path = MakeFile("small", 1000);
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    if (ex->request().path == "/past-the-end") {
      ex->WriteFile(OpenForReply(path), 900, 200);  // the file has 100 of them
      return;
    }
    if (ex->request().path == "/pieces") {
      // Two pieces of one descriptor around bytes: one reply of known length.
      int fd = OpenForReply(path);
      ex->Write("<");
      ex->WriteFile(fd, 10, 5);
      ex->Write("|");
      ex->WriteFile(fd, 990, 10);
      ex->Write(">");
      return;
    }
    ex->Defer();
    ex->Write("head:");
    ex->Flush();
    parked.Add(ex);
  });
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(Pattern(i));
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/pieces")));
  RawReply pieces = c.Read();
  EXPECT_EQ(pieces.body, "<" + bytes.substr(10, 5) + "|" + bytes.substr(990, 10) + ">");
  EXPECT_EQ(pieces.Header("Content-Length"), "18");

  {
    // A file shorter than its reply promised: the reply cannot be completed, only cut off.
    RawConn cut(addr_);
    ASSERT_TRUE(cut.Send(Get("/past-the-end")));
    RawReply r = cut.Read();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.Header("Content-Length"), "200");
    EXPECT_TRUE(cut.WaitClosed());
  }

  // After a flush, file pieces travel as chunks of their own.
  ASSERT_TRUE(c.Send(Get("/chunked")));
  auto deadline = Clock::now() + kWait;
  std::string head, part;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", head, deadline));
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  ASSERT_TRUE(c.ReadUntil("head:\r\n", part, deadline));
  ASSERT_TRUE(parked.WaitFor(1));
  auto ex = parked.Take()[0];
  ex->WriteFile(OpenForReply(path), 500, 3);
  ex->Finish();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n", part, deadline));
  EXPECT_EQ(part, "3\r\n" + bytes.substr(500, 3) + "\r\n0\r\n\r\n");
}

TEST_F(FileTest, ServeContentOverTheServer) {
  std::string path = MakeFile("content", 1000);
  StartServer([&](const ExchangePtr& ex) {
    FileInfo info;
    info.size = 1000;
    info.etag = "\"v1\"";
    info.modified = std::chrono::system_clock::from_time_t(1767225600);
    ServeContent(ex, OpenForReply(path), info);
  });
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(Pattern(i));
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/f", "Range: bytes=100-\r\nIf-Range: \"v1\"\r\n")));
  RawReply ranged = c.Read();
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.Header("Content-Range"), "bytes 100-999/1000");
  EXPECT_EQ(ranged.body, bytes.substr(100));
  ASSERT_TRUE(c.Send(Get("/f", "Range: bytes=0-0,-1\r\n")));
  RawReply multi = c.Read();
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.body.find("Content-Range: bytes 999-999/1000\r\n\r\n" + bytes.substr(999)),
            std::string::npos);
  EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));
  ASSERT_TRUE(c.Send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawReply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "1000");
  EXPECT_EQ(head.Header("ETag"), "\"v1\"");
  ASSERT_TRUE(c.Send(Get("/f", "If-None-Match: \"v1\"\r\n")));
  EXPECT_EQ(c.Read().status, 304);
  ASSERT_TRUE(c.Send(Get("/f")));
  EXPECT_EQ(c.Read().body, bytes);
}

TEST_F(ServerTest, GracefulShutdownWaitsForOpenRequests) {
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    if (ex->request().path == "/slow") {
      ex->Defer();
      parked.Add(ex);
      return;
    }
    Reply(ex, 200, "text/plain", "quick");
  });
  RawConn idle(addr_), busy(addr_);
  ASSERT_TRUE(idle.Send(Get("/")));
  EXPECT_EQ(idle.Read().body, "quick");
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(parked.WaitFor(1));
  auto result = std::async(std::launch::async, [&] { return server_->Shutdown(kWait); });
  EXPECT_TRUE(idle.WaitClosed());  // the idle keep-alive connection goes at once
  {
    RawConn late(addr_);  // nothing is accepted any more
    EXPECT_TRUE(!late.connected() || late.WaitClosed());
  }
  Reply(parked.Take()[0], 200, "text/plain", "slow");
  RawReply r = busy.Read();
  EXPECT_EQ(r.body, "slow");
  EXPECT_EQ(r.Header("Connection"), "close");
  auto done = result.get();
  EXPECT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(busy.WaitClosed());
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  Parked parked;
  std::promise<int> finished;
  StartServer([&](const ExchangePtr& ex) {
    ex->Defer();
    ex->OnFinish([&](int status) { finished.set_value(status); });
    parked.Add(ex);
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.Send(Get("/never")));
  ASSERT_TRUE(parked.WaitFor(1));
  auto result = server_->Shutdown(200ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "shutdown: grace period of 200ms ran out with 1 open requests");
  EXPECT_TRUE(c.WaitClosed());
  auto ex = parked.Take()[0];
  EXPECT_TRUE(ex->stop_token().stop_requested());
  EXPECT_TRUE(ex->finished());
  auto status = finished.get_future();
  ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(status.get(), 200);
  // An exchange kept after its server is gone does nothing.
  Reply(ex, 200, "text/plain", "too late");
  ex->After(1ms, [] {});
  EXPECT_TRUE(server_->Shutdown(1s).has_value());  // a second stop has nothing to do
  server_.reset();
  Reply(ex, 200, "text/plain", "still too late");
}

TEST_F(ServerTest, ThousandsOfDeferredExchanges) {
  constexpr size_t kCount = 2000;
  Parked parked;
  Options o;
  o.handler_threads = 2;
  StartParking(parked, o);
  const int64_t rss_before = testing::ResidentKiB();
  std::vector<std::unique_ptr<RawConn>> clients = SendEach(kCount, "/wait/");
  ASSERT_TRUE(parked.WaitFor(kCount));
  // Parked exchanges keep no thread and no big buffer each.
  EXPECT_LT(testing::ResidentKiB() - rss_before, 100 * 1024);
  auto list = parked.Take();
  ASSERT_EQ(list.size(), kCount);
  for (const auto& ex : list) Reply(ex, 200, "text/plain", ex->request().path);
  for (size_t i = 0; i < kCount; ++i) {
    RawReply r = clients[i]->Read();
    ASSERT_EQ(r.body, "/wait/" + std::to_string(i));
  }
}

TEST(Listen, AddressForms) {
  Server server(
      [](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", ex->request().local_addr); });
  auto any = server.Listen(":0");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_TRUE(any->starts_with("[::]:")) << *any;
  EXPECT_FALSE(any->ends_with(":0"));
  auto v6 = server.Listen("[::1]:0");
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_TRUE(v6->starts_with("[::1]:"));
  auto v4 = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{*any, *v6, *v4}));
  server.Start();
  std::string port = any->substr(any->rfind(':') + 1);
  for (const std::string& addr : {"127.0.0.1:" + port, "[::1]:" + port, *v6, *v4}) {
    SCOPED_TRACE(addr);
    RawConn c(addr);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(Get("/")));
    EXPECT_EQ(c.Read().status, 200);
  }

  auto taken = server.Listen(*v4);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "listen tcp " + *v4 + ": bind: address already in use");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "1:2:3", "[::1]"}) {
    EXPECT_FALSE(server.Listen(bad).has_value()) << bad;
  }
  EXPECT_TRUE(server.Shutdown(1s).has_value());
  EXPECT_FALSE(server.Listen("127.0.0.1:0").has_value());  // nothing after the stop
}

TEST(Listen, ServesAGivenListener) {
  testing::Listener given;
  ASSERT_GT(given.port(), 0);
  Server server([](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", "given"); });
  testing::Listener not_listening(/*listen=*/false);
  EXPECT_FALSE(server.ServeListener(not_listening.Release()).has_value());
  ASSERT_TRUE(server.ServeListener(given.Release()).has_value());
  server.Start();
  RawConn c(given.port());
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.Read().body, "given");
  EXPECT_EQ(server.addresses().size(), 1u);
}

// Handlers declared non-blocking run on their connection's io thread, and work posted to an
// exchange's io thread runs there too: on the same thread as that connection's own handlers,
// never on the pool. Connections are dealt to the io threads in turn.
TEST_F(ServerTest, IoThreadHandlersAndPostedWork) {
  std::mutex mu;
  std::map<std::string, std::thread::id> ran;  // "<path> <conn>" -> thread
  std::map<std::string, int> lanes;            // "<conn>" -> io thread
  std::vector<int> finished;                   // statuses seen by finish callbacks
  Parked parked;
  Options o;
  o.io_threads = 2;
  o.handler_threads = 2;
  o.on_io_thread = [](const Request& req) { return req.path == "/io"; };
  StartServer(
      [&](const ExchangePtr& ex) {
        const std::string conn = ex->request().header.Get("X-Conn");
        {
          std::lock_guard lk(mu);
          ran[ex->request().path + " " + conn] = std::this_thread::get_id();
          lanes[conn] = ex->io_thread();
        }
        ex->OnFinish([&](int status) {
          std::lock_guard lk(mu);
          finished.push_back(status);
        });
        if (ex->request().path == "/parked") {
          ex->Defer();
          parked.Add(ex);
          return;
        }
        Reply(ex, 200, "text/plain", ex->request().path);
      },
      o);
  RawConn a(addr_), b(addr_);
  ASSERT_TRUE(a.connected() && b.connected());
  for (auto [conn, name] : {std::pair{&a, "a"}, {&b, "b"}}) {
    for (std::string path : {"/io", "/pool", "/parked"}) {
      ASSERT_TRUE(conn->Send(Get(path, std::string("X-Conn: ") + name + "\r\n")));
      if (path == "/parked") break;
      RawReply r = conn->Read();
      ASSERT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, path);
    }
  }
  ASSERT_TRUE(parked.WaitFor(2));
  for (const ExchangePtr& ex : parked.Take()) {
    const std::string conn = ex->request().header.Get("X-Conn");
    ASSERT_TRUE(ex->PostToIo([&, ex, conn] {
      {
        std::lock_guard lk(mu);
        ran["posted " + conn] = std::this_thread::get_id();
      }
      Reply(ex, 200, "text/plain", "posted");
    }));
  }
  for (RawConn* conn : {&a, &b}) {
    RawReply r = conn->Read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "posted");
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return finished.size() == 6;
  }));
  std::lock_guard lk(mu);
  EXPECT_NE(lanes["a"], lanes["b"]);
  for (std::string conn : {"a", "b"}) {
    SCOPED_TRACE(conn);
    EXPECT_EQ(ran["/io " + conn], ran["posted " + conn]);
    EXPECT_NE(ran["/io " + conn], ran["/pool " + conn]);
    EXPECT_NE(ran["/io " + conn], ran["/parked " + conn]);
  }
  EXPECT_NE(ran["/io a"], ran["/io b"]);
  for (int status : finished) EXPECT_EQ(status, 200);
}

// Replies finished by a task on their io thread go out while it runs, not after it: a batch
// of them is not one turn per reply queued behind the whole batch. Their finish callbacks run
// there too.
TEST_F(ServerTest, RepliesFinishedByAnIoTaskGoOutAtOnce) {
  constexpr size_t kConns = 3;
  std::mutex mu;
  std::vector<std::thread::id> callbacks;
  Parked parked;
  Options o;
  o.io_threads = 1;
  StartServer(
      [&](const ExchangePtr& ex) {
        ex->OnFinish([&](int) {
          std::lock_guard lk(mu);
          callbacks.push_back(std::this_thread::get_id());
        });
        ex->Defer();
        parked.Add(ex);
      },
      o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(addr_));
    ASSERT_TRUE(conns.back()->Send(Get("/wait")));
  }
  ASSERT_TRUE(parked.WaitFor(kConns));
  std::vector<ExchangePtr> exs = parked.Take();
  std::atomic<size_t> read{0};
  std::promise<bool> seen_in_task;  // whether the task saw every reply read
  std::thread::id task_thread;
  ASSERT_TRUE(exs[0]->PostToIo([&] {
    task_thread = std::this_thread::get_id();
    for (const ExchangePtr& ex : exs) Reply(ex, 200, "text/plain", "woken");
    // The replies are read while this task still holds its thread.
    const auto until = Clock::now() + kWait;
    while (read.load() < kConns && Clock::now() < until) std::this_thread::yield();
    seen_in_task.set_value(read.load() == kConns);
  }));
  for (auto& c : conns) {
    RawReply r = c->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "woken");
    ++read;
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return callbacks.size() == kConns;
  }));
  auto seen = seen_in_task.get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  {
    std::lock_guard lk(mu);
    for (std::thread::id id : callbacks) EXPECT_EQ(id, task_thread);
  }
  // The connections serve their next request as usual.
  ASSERT_TRUE(conns[0]->Send(Get("/again")));
  ASSERT_TRUE(parked.WaitFor(1));
  Reply(parked.Take()[0], 200, "text/plain", "again");
  EXPECT_EQ(conns[0]->Read().body, "again");
  (void)server_->Shutdown(2s);  // every finish callback has run before the test's state goes
  server_.reset();
}

// Replies finished with FinishNow from threads of their own: each reply whole and framed as
// Finish would frame it, the connection ready for its next request, and the exchange
// completed with its status.
TEST_F(ServerTest, RepliesFinishedNowGoOutFromTheCallingThread) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    size_t body_bytes;  // written as one shared piece and a tail of "!"
    bool file = false;  // a file piece too: sent the usual way
    bool gone = false;  // the client resets before the reply
    bool head = false;
    bool keeps = true;       // the connection serves another request after
    bool pipelined = false;  // that request is sent before this reply
  };
  const std::vector<Case> cases = {
      {"small", Get("/small"), 201, 100},
      {"empty body", Get("/empty"), 200, 0},
      {"head", "HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n", 200, 40, false, false, true},
      // More than the socket takes at once while the client does not read: the io thread
      // sends the rest.
      {"larger than the socket", Get("/large"), 200, 8 << 20},
      {"with a file piece", Get("/file"), 200, 10, true},
      {"http/1.0", "GET /old HTTP/1.0\r\n\r\n", 200, 5, false, false, false, false},
      {"client gone", Get("/gone"), 200, 5, false, true, false, false},
      {"next request sent ahead", Get("/ahead"), 200, 5, false, false, false, true, true},
  };
  testing::TempDir dir;
  const std::string file = dir.path() + "/piece";
  testing::TempDir::WritePath(file, "file bytes");
  std::mutex mu;
  std::vector<int> statuses;
  Parked parked;
  StartServer([&](const ExchangePtr& ex) {
    if (ex->request().path == "/next") return ex->Write("next");
    ex->OnFinish([&](int status) {
      std::lock_guard lk(mu);
      statuses.push_back(status);
    });
    ex->Defer();
    parked.Add(ex);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      statuses.clear();
    }
    RawConn conn(addr_);
    ASSERT_TRUE(conn.Send(c.request));
    ASSERT_TRUE(parked.WaitFor(1));
    if (c.pipelined) {
      ASSERT_TRUE(conn.Send(Get("/next")));
    }
    ExchangePtr ex = parked.Take()[0];
    if (c.gone) {
      conn.Reset();
      ASSERT_TRUE(Eventually([&] { return ex->stop_token().stop_requested(); }));
    }
    const std::string body(c.body_bytes, 'b');
    std::thread finisher([&] {
      ex->WriteHeader(c.status);
      ex->WriteShared(std::make_shared<const std::string>(body));
      ex->Write("!");
      if (c.file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ex->WriteFile(fd, 0, 10);
      }
      ex->FinishNow();
      ex->FinishNow();  // idempotent
      ex->Finish();
      EXPECT_TRUE(ex->finished());
    });
    finisher.join();
    auto completed = [&] {
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return statuses.size() == 1;
      }));
      std::lock_guard lk(mu);
      if (!statuses.empty()) {
        EXPECT_EQ(statuses[0], c.status);
      }
    };
    if (c.gone) {
      completed();
      continue;
    }
    RawReply r = conn.Read(c.head);
    completed();
    EXPECT_EQ(r.status, c.status);
    const std::string want = body + "!" + (c.file ? "file bytes" : "");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.body.size(), c.head ? 0 : want.size());
    if (!c.head) {
      EXPECT_TRUE(r.body == want);
    }
    EXPECT_EQ(r.Header("Connection") == "close", !c.keeps);
    if (!c.keeps) continue;
    if (!c.pipelined) {
      ASSERT_TRUE(conn.Send(Get("/next")));
    }
    EXPECT_EQ(conn.Read().body, "next");
  }
}

// Many replies finished now at once from several threads, as a wake of many polls does.
TEST_F(ServerTest, ManyRepliesFinishedNowFromSeveralThreads) {
  constexpr size_t kConns = 200;
  constexpr size_t kThreads = 8;
  Parked parked;
  Options o;
  o.io_threads = 2;
  StartParking(parked, o);
  std::vector<std::unique_ptr<RawConn>> conns = SendEach(kConns, "/");
  ASSERT_TRUE(parked.WaitFor(kConns));
  std::vector<ExchangePtr> exs = parked.Take();
  std::vector<std::thread> finishers;
  for (size_t t = 0; t < kThreads; ++t) {
    finishers.emplace_back([&, t] {
      for (size_t i = t; i < exs.size(); i += kThreads) {
        exs[i]->Write("reply to " + exs[i]->request().path);
        exs[i]->FinishNow();
      }
    });
  }
  for (auto& f : finishers) f.join();
  for (size_t i = 0; i < kConns; ++i) {
    RawReply r = conns[i]->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "reply to /" + std::to_string(i));
  }
  // Each connection goes on to its next request.
  ASSERT_TRUE(conns[0]->Send(Get("/again")));
  ASSERT_TRUE(parked.WaitFor(1));
  ExchangePtr again = parked.Take()[0];
  again->Write("again");
  again->FinishNow();
  EXPECT_EQ(conns[0]->Read().body, "again");
}

// Replies finished now while the thread holds the io work back: they are on the wire at
// once, their exchanges complete only once the outermost hold ends, and the connections
// then serve their next requests.
TEST_F(ServerTest, RepliesSentUnderAHoldCompleteWhenItEnds) {
  constexpr size_t kConns = 4;
  Parked parked;
  StartParking(parked);
  std::vector<std::unique_ptr<RawConn>> conns = SendEach(kConns, "/");
  ASSERT_TRUE(parked.WaitFor(kConns));
  std::vector<ExchangePtr> exs = parked.Take();
  std::atomic<int> completed{0};
  for (const ExchangePtr& ex : exs) ex->OnFinish([&](int) { ++completed; });
  std::promise<void> sent, read, inner_ended, checked;
  std::thread holder([&] {
    const HoldIoWork outer;
    {
      const HoldIoWork inner;
      for (const ExchangePtr& ex : exs) {
        ex->Write("held " + ex->request().path);
        ex->FinishNow();
      }
      sent.set_value();
      read.get_future().wait();
    }
    inner_ended.set_value();
    checked.get_future().wait();
  });
  sent.get_future().wait();
  for (size_t i = 0; i < kConns; ++i) {
    EXPECT_EQ(conns[i]->Read().body, "held /" + std::to_string(i));
  }
  EXPECT_EQ(completed.load(), 0);
  read.set_value();
  inner_ended.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completed.load(), 0) << "an inner hold's end hands nothing over";
  checked.set_value();
  holder.join();
  EXPECT_TRUE(Eventually([&] { return completed.load() == static_cast<int>(kConns); }));
  for (size_t i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Send(Get("/next")));
  }
  ASSERT_TRUE(parked.WaitFor(kConns));
  for (const ExchangePtr& ex : parked.Take()) {
    ex->Write("next");
    ex->FinishNow();
  }
  for (size_t i = 0; i < kConns; ++i) EXPECT_EQ(conns[i]->Read().body, "next");
}

}  // namespace
}  // namespace palvero::httpd

namespace palvero::httpd {
namespace {

TEST(Listen, ABrokenListenerIsReportedOnceAndPassingFailuresAreNot) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> failures;
  Options options;
  options.listener_failed = [&](const base::Error& why) {
    std::lock_guard lk(mu);
    failures.push_back(why.message());
    cv.notify_all();
  };
  Server server([](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", "ok"); }, options);
  auto broken = server.Listen("127.0.0.1:0");
  auto kept = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(broken && kept);
  server.Start();
  // A client that gives up at once is no failure of the listener.
  {
    RawConn gone(*broken);
    ASSERT_TRUE(gone.connected());
  }
  RawConn before(*broken);
  ASSERT_TRUE(before.Send(Get("/")));
  EXPECT_EQ(before.Read().status, 200);

  const int port = std::stoi(broken->substr(broken->rfind(':') + 1));
  ASSERT_TRUE(testing::BreakListener(0, port));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return !failures.empty(); }));
  }
  // The other listener and the open connection serve on.
  RawConn other(*kept);
  ASSERT_TRUE(other.Send(Get("/")));
  EXPECT_EQ(other.Read().status, 200);
  ASSERT_TRUE(before.Send(Get("/")));
  EXPECT_EQ(before.Read().status, 200);
  EXPECT_TRUE(server.Shutdown(kWait).has_value());
  std::lock_guard lk(mu);
  EXPECT_EQ(failures, std::vector<std::string>{"accept tcp " + *broken + ": invalid argument"});
}

}  // namespace
}  // namespace palvero::httpd
