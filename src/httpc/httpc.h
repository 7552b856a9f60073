#pragma once

// A small HTTP client on libcurl.
//
//   httpc::Client client({.timeout = std::chrono::seconds(5)});
//   httpc::Request req{.method = "POST", .url = "http://127.0.0.1:7070/mcp", .body = text};
//   req.header.Set("Content-Type", "application/json");
//   auto resp = client.Do(req, stop);  // resp->status, resp->header, resp->body
//
// Any HTTP status is a response; only failures to talk HTTP (no connection, a time-out, a
// cancelled request, a broken reply) are errors, and their text reads
// "GET http://host/path: <what libcurl said>". Connections are reused across requests of one
// Client. Every request runs on libcurl's multi interface, so stopping the token wakes it at
// once. Headers are never logged (they may carry credentials).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "os/file.h"

namespace palvero::httpc {

// The request was stopped through its stop token.
inline constexpr base::Sentinel kErrCanceled("request canceled");
// The connect or whole-request time limit ran out.
inline constexpr base::Sentinel kErrTimeout("request timed out");
// Carried besides the cause by every failure of a request that never went out on a
// connection (none could be opened, say): the peer saw nothing of it, so trying it elsewhere
// cannot run it twice.
inline constexpr base::Sentinel kErrNotSent("request not sent");

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers header;
  std::string body;
  // Limits of this request; zero uses the client's.
  std::chrono::milliseconds timeout{0};          // the whole request, reply body included
  std::chrono::milliseconds connect_timeout{0};  // opening one connection
  // When set, the reply body is handed over in chunks as it arrives, with the reply's status
  // and header (its body stays empty), instead of being kept in Response::body; returning
  // false aborts the transfer (Do then fails).
  std::function<bool(const Response& head, std::string_view chunk)> on_body;
  // Called when the reply's head is whole, before any of its body (an interim 1xx head does
  // not count; a followed redirect has a head of its own): for callers that time the wait for
  // an answer apart from the wait for its data.
  std::function<void(const Response& head)> on_head;
  // Called whenever more of the request body has gone out, with the bytes sent so far: a
  // large body that is still moving is no sign of a peer that stopped answering.
  std::function<void(uint64_t sent)> on_sent;
  // Bytes of the reply read at once (libcurl's receive buffer, at most 10 MiB); zero keeps
  // libcurl's 16 KiB. A large download costs less in fewer, larger reads.
  size_t receive_buffer = 0;
};

struct Response {
  int status = 0;
  http::Headers header;
  std::string body;
};

// Picks the address to connect to for the host and port of a request URL, as "ip:port"
// ("[v6]:port"); the request keeps its URL and Host header. Lets callers reach servers that
// the system resolver does not know (a tailnet device, a loopback proxy).
using RouteFunc = std::function<base::Result<std::string>(const std::string& host, int port)>;

// Opens the connection for the host and port of a request URL (the host without square
// brackets, the port the scheme's default when the URL names none) and hands it over already
// connected; the client owns it from then on. libcurl then neither resolves the host nor
// connects on its own, and uses no proxy, so a connection can come from anywhere: a tailnet
// node's dial, say. The stop token is the request's: a dial that waits must wake when it
// stops.
using DialFunc = std::function<base::Result<os::UniqueFd>(const std::string& host, int port,
                                                          std::stop_token stop)>;

struct ClientOptions {
  std::chrono::milliseconds timeout{0};          // whole request; zero: none
  std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's default
  bool follow_redirects = false;                 // at most 10, http and https only
  // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (empty parts match
  // anything / keep the original), to send requests for one address to another.
  std::vector<std::string> connect_to;
  RouteFunc route;
  // With a dial function every connection comes from it, and connect_to and route are not
  // used.
  DialFunc dial;
  std::string user_agent;  // empty: none
};

// Anything that can carry a request: the libcurl client, or a wrapper around one that picks
// or rewrites the route (a proxy, a switching transport).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> Do(const Request& req, std::stop_token stop) = 0;
};

class Client final : public RoundTripper {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const Request& req, std::stop_token stop = {}) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL without user information, fit for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace palvero::httpc
