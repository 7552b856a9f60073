#pragma once

// A client of plain http:// servers that does without libcurl: HTTP/1.1, one new connection
// per request, closed after the reply. It is for processes that live for one or two requests,
// such as a hook on every prompt and tool call of an agent, where loading libcurl and its
// libraries would cost more than the request itself. Requests, replies and errors read as the
// libcurl client's ("GET http://host/path: <what went wrong>", the same sentinels).
//
//   httpc::PlainClient client({.timeout = 1500ms, .connect_timeout = 500ms});
//   auto resp = client.Do({.url = "http://127.0.0.1:7070/health"}, stop);

#include <string_view>

#include "httpc/httpc.h"

namespace palvero::httpc {

class PlainClient final : public RoundTripper {
 public:
  // Only the time limits of the options apply.
  explicit PlainClient(ClientOptions options = {});

  base::Result<Response> Do(const Request& req, std::stop_token stop = {}) override;

 private:
  ClientOptions options_;
};

// The URL is one PlainClient can carry: http, with a host and no user information.
bool PlainURL(std::string_view url);

}  // namespace palvero::httpc
