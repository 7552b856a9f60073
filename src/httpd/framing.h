#pragma once

// How a reply's body is delimited on the wire, settled once when its head goes out.

#include <cstdint>
#include <optional>

#include "http/headers.h"

namespace palvero::httpd {

// What is known of a reply when its head is sent.
struct ReplyShape {
  bool head_request = false;  // the request was HEAD
  int status = 200;
  unsigned version = 11;  // the request's HTTP version: 10 or 11
  // The handler has finished, so body_bytes is the whole body.
  bool finished = false;
  uint64_t body_bytes = 0;  // body bytes written so far
  // The request allows another one on the connection and the server is not stopping.
  bool keep_alive = false;
};

struct Framing {
  bool no_body = false;  // HEAD, 204 and 304: no body bytes go out
  bool chunked = false;
  // The body's length, when fixed: bytes past it are cut off, and a body that falls short
  // can only end with the connection.
  std::optional<uint64_t> length;
  // Without a length or chunks, the end of the connection ends the body.
  bool keep_alive = false;
};

// Settles the reply's framing and makes the header say it: a handler's Content-Length is kept
// (written again in its plain form) when valid and dropped when not, a handler's
// Transfer-Encoding always goes, 204 carries no length, a finished body gets its length, an
// open one is chunked for HTTP/1.1, and "Connection: close" is set whenever the connection
// ends after this reply (also when the handler asked for it).
Framing FrameReply(const ReplyShape& reply, http::Headers& header);

}  // namespace palvero::httpd
