/*
 * Checks the raw HTTP client against canned replies sent over real loopback connections. Each
 * OneReply serves a single connection from its own thread, and its destructor waits for that
 * thread. A server that holds the connection open ends only after its client, so the tests declare
 * the client later and it is destroyed first.
 */
#include "testing/raw_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"

namespace palvero::testing {
namespace {

// Accepts one connection, reads the request head and answers with the given bytes (then
// closes, when asked).
class OneReply {
 public:
  OneReply(std::string reply, bool close) {
    // The thread starts in the constructor body, when listener_ and request_ already exist. The
    // listener is listening by then, so a client may connect before accept runs.
    thread_ = std::thread([this, reply = std::move(reply), close] {
      os::UniqueFd conn(::accept(listener_.fd(), nullptr, nullptr));
      const int c = conn.get();
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the reply goes out: a test reads request() once it has the answer.
      request_ = got;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!close) {
        // Held open until the client has gone.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
    });
  }
  ~OneReply() { thread_.join(); }
  int port() const { return listener_.port(); }
  const std::string& request() const { return request_; }

 private:
  Listener listener_;
  std::string request_;
  std::thread thread_;
};

// Read has to find the end of the body from the reply itself. In all but the "to the end" case the
// server keeps the connection open, so waiting for a close would run into the bound. The HEAD and
// 204 replies announce 99 and 9 bytes that never come.
TEST(RawConnTest, ReadsEveryFormOfReply) {
  struct Case {
    std::string name;
    std::string reply;
    bool close;
    bool head_request;
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, false, 200,
       "hello"},
      {"chunked",
       "HTTP/1.1 201 Created\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, false, 201, "abcde"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false, 200, "all of it"},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, true, 200, ""},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, false, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneReply server(c.reply, c.close);
    RawConn conn(server.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawReply r = conn.Read(c.head_request);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.head.ends_with("\r\n\r\n"));
    conn.Close();
  }
}

// Names match in any case, values lose surrounding blanks, and duplicates stay separate: three
// fields are kept, and Header gives the first x-one.
TEST(RawConnTest, HeaderFieldsAnyCase) {
  OneReply server("HTTP/1.1 200 OK\r\nX-One:  a b \r\nx-one: second\r\nContent-Length: 0\r\n\r\n",
                  false);
  RawConn conn("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n\r\n"));
  RawReply r = conn.Read();
  EXPECT_EQ(r.Header("x-ONE"), "a b");
  EXPECT_EQ(r.fields.size(), 3u);
  EXPECT_FALSE(r.HasHeader("Missing"));
  EXPECT_EQ(r.Header("Missing"), "");
}

TEST(RawConnTest, GetSendsHostAndOriginAndSeesTheClose) {
  std::string request;
  {
    OneReply server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    RawReply r = Get(server.port(), "/health", "", "http://evil.example");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    // Copied, as the server and its string go at the end of the block.
    request = server.request();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    EXPECT_NE(request.find(host), std::string::npos) << request;
  }
  EXPECT_TRUE(request.starts_with("GET /health HTTP/1.1\r\n"));
  EXPECT_NE(request.find("Origin: http://evil.example\r\n"), std::string::npos);
  EXPECT_NE(request.find("Connection: close\r\n"), std::string::npos);

  OneReply closing("HTTP/1.1 200 OK\r\n\r\n", true);
  RawConn conn(closing.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(conn.WaitClosed());

  Listener held;
  EXPECT_GT(held.port(), 0);
  EXPECT_NE(FreePort(), held.port());
  // A bound port without a listener refuses connections, which Get reports as a reply with status
  // 0.
  Listener idle(/*listen=*/false);
  RawConn refused(idle.port());
  EXPECT_FALSE(refused.connected()) << "bound but not listening";
  EXPECT_EQ(Get(idle.port(), "/").status, 0);
}

TEST(RawConnTest, StreamsALongBodyPieceByPiece) {
  std::string body(1 << 20, '\0');
  // A period of 251 does not divide the powers of two used as buffer sizes, so a lost or shifted
  // block shows: offset 65536 holds 25, not 0.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  OneReply server(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      false);
  RawConn conn(server.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", head, RawConn::Clock::now() + kReplyBound));
  uint64_t wrong = 0;
  const uint64_t got = conn.Stream(body.size(), [&](std::string_view piece, uint64_t at) {
    for (size_t i = 0; i < piece.size(); ++i) {
      wrong += static_cast<unsigned char>(piece[i]) != (at + i) % 251;
    }
  });
  EXPECT_EQ(got, body.size());
  EXPECT_EQ(wrong, 0u);
}

TEST(RawConnTest, HeadFirstThenTheBodyAsTheTestReadsIt) {
  OneReply server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false);
  RawConn conn(server.port());
  conn.NoDelay();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n\r\n"));
  RawReply head = conn.ReadHead();
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // Take returns only what is buffered, so Fill makes sure of four bytes first. Stream then gives
  // the other six, whether they wait in buf_ or in the socket.
  ASSERT_TRUE(conn.Fill(4, RawConn::Clock::now() + kReplyBound));
  EXPECT_EQ(conn.Take(4), "0123");
  std::string rest;
  EXPECT_EQ(conn.Stream(6, [&](std::string_view piece, uint64_t) { rest += piece; }), 6u);
  EXPECT_EQ(rest, "456789");

  // Fourteen bytes with a blank line: long enough for a head, but turned down because it does not
  // start with HTTP/.
  OneReply garbage("SMTP ready\r\n\r\n", true);
  RawConn other(garbage.port());
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\n\r\n"));
  RawReply none = other.ReadHead();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.status, 0);
}

}  // namespace
}  // namespace palvero::testing
