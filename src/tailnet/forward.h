#pragma once

// The HTTP/1.1 server behind a gateway's loopback proxy. Every request is read, checked and
// passed on to the workspace server over a connection kept from earlier requests, and the
// reply is passed back as it comes, all on one event-loop thread: a forwarded call costs no
// hand-over between threads, and a request that waits long (an events long poll) holds no
// thread while it waits. Only what may wait on the node (dialling a new connection, the
// status route) runs beside the loop. The networking library stays inside forward.cpp.
//
// What the proxy does to a request: the Host is the server's, the token and the fields of
// the caller's own connection and of forwarding ("Forwarded", "X-Forwarded-*") are dropped,
// so the server sees the gateway's node as the peer; the body is sent with its length. The
// server's reply passes unchanged but for the fields of its own connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file.h"

namespace palvero::tailnet {

struct ForwardHooks {
  // Whether the token a request presents (empty when it presents none) lets it through.
  std::function<bool(std::string_view token)> guard;
  // The status route's JSON reply.
  std::function<std::string(std::stop_token stop)> status;
  // A new connection to the server; may wait for the node.
  std::function<base::Result<os::UniqueFd>(std::stop_token stop)> dial;
};

struct ForwardOptions {
  std::string status_path;    // the proxy's own route; every other path is forwarded
  std::string upstream_host;  // the Host the server is sent ("palvero-box:7070")
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds idle_timeout{120000};
  // A kept connection to the server idle longer than this is not used again: the server
  // may be closing it.
  std::chrono::milliseconds upstream_idle_timeout{90000};
  // A longer request body is refused with 413.
  size_t max_body_bytes = 32 * 1024 * 1024;
  size_t max_idle_upstreams = 8;
};

class ForwardServer {
 public:
  // Serves the listening socket from now on.
  static base::Result<std::unique_ptr<ForwardServer>> Start(os::UniqueFd listener,
                                                            ForwardOptions options,
                                                            ForwardHooks hooks);
  ~ForwardServer();  // Shutdown with no grace
  ForwardServer(const ForwardServer&) = delete;
  ForwardServer& operator=(const ForwardServer&) = delete;

  // Stops accepting and closes idle connections, lets requests in flight finish for at most
  // `grace`, then closes everything; the hooks are no longer called once it returns. An
  // error says the grace ran out. Later calls do nothing.
  base::Result<> Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit ForwardServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvero::tailnet
