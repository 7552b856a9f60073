/*
 * Tests the plain HTTP client against a loopback server that notes requests and sends raw reply
 * bytes, and checks which URLs the client accepts. The cases go from the request line and fields
 * on the wire, through fixed-length, chunked and streamed replies, to time-out, cancellation and
 * refusal. Failures must carry the same sentinels and message form, method and URL first, as those
 * of the libcurl client. The server's counts run over its whole life, so the order of requests
 * within a test matters.
 */
#include "httpc/plain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "httpc/test_server.h"
#include "testing/raw_http.h"

namespace palvero::httpc {
namespace {

using namespace std::chrono_literals;

// Path and query go out as written, with %2F left undecoded, and an empty path becomes / in the
// request line.
TEST(PlainClient, SendsMethodHeadersAndBodyOnOneConnectionEach) {
  RawServer server([](const Seen& s) {
    // The head states 5 bytes but none follow, so the client must take the reply as complete after
    // the head.
    if (s.line().starts_with("HEAD")) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    }
    return Ok("echo:" + s.body, "X-Reply: one\r\nX-Reply: two\r\n");
  });
  struct Case {
    std::string method, path, body, want_line, want_body;
  } cases[] = {
      {"GET", "/p?q=1&r=%2F", "", "GET /p?q=1&r=%2F HTTP/1.1", "echo:"},
      {"POST", "/p", "{\"a\":1}", "POST /p HTTP/1.1", "echo:{\"a\":1}"},
      {"PUT", "/p", "data", "PUT /p HTTP/1.1", "echo:data"},
      {"DELETE", "", "", "DELETE / HTTP/1.1", "echo:"},
      {"HEAD", "/p", "", "HEAD /p HTTP/1.1", ""},
  };
  PlainClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req{.method = c.method, .url = server.url(c.path), .body = c.body};
    req.header.Set("X-Palvero-Agent", "alice");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body);
    auto seen = server.seen().back();
    EXPECT_EQ(seen.line(), c.want_line);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_TRUE(seen.HasHeader("X-Palvero-Agent: alice"));
    EXPECT_TRUE(seen.HasHeader("Host: 127.0.0.1:" + std::to_string(server.port())));
    if (c.method != "HEAD") {
      EXPECT_EQ(resp->header.Values("x-reply"), (std::vector<std::string>{"one", "two"}));
    }
  }
  // One connection for each of the five cases, although a single client object sends them all.
  EXPECT_EQ(server.accepted(), 5);
}

TEST(PlainClient, ReadsEveryFormOfReplyBody) {
  RawServer server([](const Seen& s) {
    // Two chunks of 4 and 3 bytes, which must come out as the 7 bytes abcdefg without the size
    // lines between them.
    if (s.line().find("/chunked") != std::string::npos) {
      return std::string(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    }
    if (s.line().find("/missing") != std::string::npos) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
    }
    // 307200 bytes do not fit in the client's read chunk of 65536, so the body arrives in at least
    // five pieces.
    return Ok(std::string(300 * 1024, 'z'));
  });
  PlainClient client;
  auto chunked = client.Do({.url = server.url("/chunked")});
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->body, "abcdefg");
  auto missing = client.Do({.url = server.url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");

  // Streaming hands over every byte with the reply's head and keeps none.
  size_t streamed = 0;
  int status = 0;
  Request req{.url = server.url("/big")};
  req.on_body = [&](const Response& head, std::string_view chunk) {
    status = head.status;
    streamed += chunk.size();
    return true;
  };
  auto big = client.Do(req);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(streamed, 300u * 1024);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(big->body.empty());

  // Refusing the first piece makes the whole request an error, although the head had arrived in
  // full.
  req.on_body = [](const Response&, std::string_view) { return false; };
  auto stopped = client.Do(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "GET " + server.url("/big") + ": reply body reader stopped the transfer");
}

TEST(PlainClient, FailsAsTheOtherClientDoes) {
  // Time-out of a server that never answers.
  RawServer silent([](const Seen&) { return std::string(); });
  // The server takes the request and stays silent, so the limit on the whole exchange ends it, not
  // the one on connecting.
  auto slow = PlainClient({.timeout = 200ms}).Do({.url = silent.url("/slow")});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), kErrTimeout)) << slow.error().message();
  EXPECT_TRUE(slow.error().message().starts_with("GET " + silent.url("/slow") + ": "));

  // Stopping a waiting request, and a request whose token stopped before it began.
  std::stop_source stop;
  PlainClient client;
  auto waiting = std::async(std::launch::async, [&] {
    return client.Do({.url = silent.url("/wait")}, stop.get_token());
  });
  // The timed-out request above was the first one the server saw, so the waiting one is the
  // second. Waiting for 1 would return at once, and the stop could then come before the request
  // was sent.
  ASSERT_TRUE(silent.WaitRequests(2));
  stop.request_stop();
  auto canceled = waiting.get();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "GET " + silent.url("/wait") + ": request canceled");
  EXPECT_TRUE(base::Is(canceled.error(), kErrCanceled));
  // This token has stopped already, so Do returns before it opens a connection and the count below
  // stays at 2.
  EXPECT_TRUE(
      base::Is(client.Do({.url = silent.url("/")}, stop.get_token()).error(), kErrCanceled));
  EXPECT_EQ(silent.seen().size(), 2u);

  // A refused connection keeps its errno.
  testing::Listener idle(/*listen=*/false);
  // The port is held without listening, so the connection is refused and no other program can
  // answer in its place.
  const std::string url = "http://127.0.0.1:" + std::to_string(idle.port()) + "/x";
  auto refused = client.Do({.url = url});
  ASSERT_FALSE(refused);
  // The number comes from the system error code, which Do wraps into the error beside the text.
  EXPECT_TRUE(base::IsErrno(refused.error(), ECONNREFUSED)) << refused.error().message();

  // A header that would smuggle in another one, and what is not a plain http URL.
  RawServer ok([](const Seen&) { return Ok("x"); });
  Request injected{.url = ok.url("/")};
  injected.header.Set("X-Name", "a\r\nX-Injected: yes");
  auto refused_header = client.Do(injected);
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error().message(),
            "GET " + ok.url("/") + ": invalid header field \"X-Name\"");
  // Do checks the fields before it connects, so nothing reaches the server.
  EXPECT_TRUE(ok.seen().empty());
}

TEST(PlainClient, TakesPlainHttpURLsOnly) {
  struct Case {
    const char* url;
    bool plain;
  } cases[] = {
      {"http://127.0.0.1:7070/api", true},
      {"HTTP://Host/", true},
      {"http://[::1]:8080/x?y", true},
      {"http://host", true},
      {"https://host/", false},
      {"tailnet://host/", false},
      {"http://user:pw@host/", false},
      {"http:///path", false},
      {"http://host:0/", false},
      {"http://host:99999/", false},
      {"http://[::1/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainURL(c.url), c.plain) << c.url;
}

}  // namespace
}  // namespace palvero::httpc
