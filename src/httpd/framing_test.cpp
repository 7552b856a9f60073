/*
 * Runs a table of reply shapes and handler headers through FrameReply and checks both results of
 * each call: the returned framing and the header it edited in place. A row holds a name, the
 * shape, the fields given and what is wanted afterwards. One loop builds a fresh header for each
 * row, so rows share nothing and their order does not matter.
 */
#include "httpd/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace palvero::httpd {
namespace {

// Zero could not mark this, since a finished reply with an empty body has a fixed length of 0.
constexpr uint64_t kNone = UINT64_MAX;  // no fixed length

TEST(FrameReply, Table) {
  // The first four defaults are those of Framing, with kNone for the unset length.
  struct Want {
    bool no_body = false;
    bool chunked = false;
    uint64_t length = kNone;
    bool keep_alive = false;
    // The fields afterwards; empty: absent.
    std::string content_length;
    std::string transfer_encoding;
    std::string connection;
  };
  struct Case {
    std::string name;
    ReplyShape shape;
    // Kept as plain pairs so a row can spell a name its own way: "content-length" in one row has
    // to be found as "Content-Length".
    std::vector<std::pair<std::string, std::string>> given;  // the handler's header
    Want want;
  };
  // Fields a shape leaves out keep ReplyShape's defaults: status 200, version 11, an unfinished
  // body and no keep-alive. In the row with " 010 " the declared length wins over the 3 bytes
  // written, so the length and the field both come out as 10.
  const Case cases[] = {
      {"finished body gets its length",
       {.finished = true, .body_bytes = 5, .keep_alive = true},
       {},
       {.length = 5, .keep_alive = true, .content_length = "5"}},
      {"open body is chunked",
       {.body_bytes = 5, .keep_alive = true},
       {},
       {.chunked = true, .keep_alive = true, .transfer_encoding = "chunked"}},
      {"open body to HTTP/1.0 ends with the connection",
       {.version = 10, .keep_alive = true},
       {},
       {.connection = "close"}},
      {"declared length is kept in plain form",
       {.finished = true, .body_bytes = 3, .keep_alive = true},
       {{"Content-Length", " 010 "}},
       {.length = 10, .keep_alive = true, .content_length = "10"}},
      {"declared length of an open body",
       {.keep_alive = true},
       {{"content-length", "7"}},
       {.length = 7, .keep_alive = true, .content_length = "7"}},
      {"invalid length is dropped",
       {.finished = true, .body_bytes = 3, .keep_alive = true},
       {{"Content-Length", "3x"}},
       {.length = 3, .keep_alive = true, .content_length = "3"}},
      {"invalid length of an open body: chunked",
       {.keep_alive = true},
       {{"Content-Length", "-1"}},
       {.chunked = true, .keep_alive = true, .transfer_encoding = "chunked"}},
      {"handler's transfer coding goes",
       {.finished = true, .body_bytes = 2, .keep_alive = true},
       {{"Transfer-Encoding", "gzip"}},
       {.length = 2, .keep_alive = true, .content_length = "2"}},
      {"HEAD says what GET would carry",
       {.head_request = true, .finished = true, .body_bytes = 5, .keep_alive = true},
       {},
       {.no_body = true, .keep_alive = true, .content_length = "5"}},
      {"HEAD keeps a declared length",
       {.head_request = true, .finished = true, .keep_alive = true},
       {{"Content-Length", "100"}},
       {.no_body = true, .keep_alive = true, .content_length = "100"}},
      {"HEAD flushed early has no length",
       {.head_request = true, .keep_alive = true},
       {},
       {.no_body = true, .keep_alive = true}},
      {"204 carries no length",
       {.status = 204, .finished = true, .body_bytes = 7, .keep_alive = true},
       {{"Content-Length", "7"}},
       {.no_body = true, .keep_alive = true}},
      {"304 keeps the representation's length",
       {.status = 304, .finished = true, .keep_alive = true},
       {{"Content-Length", "7"}},
       {.no_body = true, .keep_alive = true, .content_length = "7"}},
      {"304 without a length",
       {.status = 304, .finished = true, .keep_alive = true},
       {},
       {.no_body = true, .keep_alive = true}},
      {"handler asks to close",
       {.finished = true, .keep_alive = true},
       {{"Connection", "keep-alive, Close"}},
       {.length = 0, .content_length = "0", .connection = "close"}},
      {"request or server ends the connection",
       {.finished = true},
       {{"Connection", "keep-alive"}},
       {.length = 0, .content_length = "0", .connection = "close"}},
      {"kept connection drops the handler's field",
       {.finished = true, .keep_alive = true},
       {{"Connection", "keep-alive"}},
       {.length = 0, .keep_alive = true, .content_length = "0"}},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not stop the loop, so the trace tells which row it came from.
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [k, v] : c.given) h.Add(k, v);
    Framing f = FrameReply(c.shape, h);
    EXPECT_EQ(f.no_body, c.want.no_body);
    EXPECT_EQ(f.chunked, c.want.chunked);
    // Turns an unset length into kNone, so that unset and 0 compare as different.
    EXPECT_EQ(f.length.value_or(kNone), c.want.length);
    EXPECT_EQ(f.keep_alive, c.want.keep_alive);
    EXPECT_EQ(h.Get("Content-Length"), c.want.content_length);
    // Get gives a single string, so the count checks that setting the length replaced the
    // handler's field instead of adding a second one, and that a dropped field is gone rather than
    // left empty.
    EXPECT_EQ(h.Values("Content-Length").size(), c.want.content_length.empty() ? 0u : 1u);
    EXPECT_EQ(h.Get("Transfer-Encoding"), c.want.transfer_encoding);
    EXPECT_EQ(h.Get("Connection"), c.want.connection);
  }
}

}  // namespace
}  // namespace palvero::httpd
