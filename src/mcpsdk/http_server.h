#pragma once

// MCP over streamable HTTP, server side, on the house HTTP server.
//
// One endpoint path takes every message: a POST carries one JSON-RPC message. An initialize
// request starts a session, whose identifier comes back in "Mcp-Session-Id" and must come with
// every later request of that session:
//   - request: 200 with the JSON-RPC response as "application/json" (a waiting tool call holds
//     the exchange open, not a thread);
//   - notification or response: 202 Accepted, no body;
//   - no session header (other than on initialize): 400; an unknown or ended session: 404;
//   - an initialize past the cap of live sessions when none can make room: 503;
//   - an unsupported "MCP-Protocol-Version": 400; a message that is not JSON-RPC: 400 with a
//     JSON-RPC error body; a body over the server's limit: 413;
//   - an "Origin" other than a loopback one or an allowed one: 403 (a web page must not reach
//     a local server through DNS rebinding);
// GET answers 405 (no server-initiated stream is offered); DELETE ends the session (204).
// A request cancelled by notifications/cancelled is answered 202 with no body, since its
// response is never sent.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpd/httpd.h"
#include "mcpsdk/server.h"

namespace palvero::mcpsdk {

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

struct HttpServerOptions {
  // Told when a session starts and when it ends (deleted, expired, or the handler closed), so
  // an owner can keep and prune per-session data.
  std::function<void(const std::string& session_id)> on_session_start;
  std::function<void(const std::string& session_id)> on_session_end;
  // Sessions without a request for this long and with nothing in flight end; zero: never.
  std::chrono::milliseconds session_idle_timeout{0};
  // Live sessions at most; zero: no cap. A new session past it ends the session idle the
  // longest (a client whose session ended starts a new one on the 404), or is refused 503
  // when every session has a request in flight.
  size_t max_sessions = 0;
  // Origins accepted besides loopback ones ("https://app.example"), compared exactly.
  std::vector<std::string> allowed_origins;
};

class HttpServer {
 public:
  explicit HttpServer(Server server, HttpServerOptions options = {});
  // Ends every session.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Serve(const httpd::ExchangePtr& ex);
  // An httpd handler serving like Serve; it shares this object's sessions.
  httpd::Handler AsHandler();

  // Ends every session (they answer 404 from now on).
  void CloseAll();
  size_t session_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvero::mcpsdk
