/*
 * Settles how a reply's body ends on the wire and edits the header to match. The handler's fields
 * are cleaned first, then one way of delimiting is picked, and the Connection field is written
 * last, since that choice can end keep-alive.
 */
#include "httpd/framing.h"

#include <string>

#include "httpd/wire.h"

namespace palvero::httpd {

Framing FrameReply(const ReplyShape& reply, http::Headers& header) {
  Framing f;
  f.keep_alive = reply.keep_alive;
  f.no_body = reply.head_request || reply.status == 204 || reply.status == 304;
  std::optional<uint64_t> declared;
  if (std::string cl = header.Get("Content-Length"); !cl.empty()) {
    declared = ParseDecimal(cl);
    if (declared) {
      header.Set("Content-Length", std::to_string(*declared));
    } else {
      header.Del("Content-Length");
    }
  }
  header.Del("Transfer-Encoding");
  if (reply.status == 204) {
    header.Del("Content-Length");
    declared.reset();
  }
  // Tested before the declared length, so f.length stays unset here even when a Content-Length
  // field is sent.
  if (f.no_body) {
    // A HEAD reply says what a GET would carry.
    if (reply.head_request && !declared && reply.finished) {
      header.Set("Content-Length", std::to_string(reply.body_bytes));
    }
  } else if (declared) {
    f.length = declared;
  } else if (reply.finished) {
    header.Set("Content-Length", std::to_string(reply.body_bytes));
    f.length = reply.body_bytes;
  } else if (reply.version >= 11) {
    f.chunked = true;
    header.Set("Transfer-Encoding", "chunked");
  } else {
    f.keep_alive = false;
  }
  // This can only clear keep_alive, so a handler's "keep-alive" cannot bring back a connection
  // that has to close.
  if (HasToken(header.Get("Connection"), "close")) f.keep_alive = false;
  if (f.keep_alive) {
    header.Del("Connection");
  } else {
    header.Set("Connection", "close");
  }
  return f;
}

}  // namespace palvero::httpd
