#pragma once

// The HTTP clients of client processes for a workspace server. An http or https server is
// reached straight; a "tailnet://" server through this process's own tailnet node when it
// runs one (a gateway), and otherwise through the loopback proxy of a live gateway of this
// machine, found in the proxy registry. Callers address a tailnet server as "http://" and
// its host (and port, when the URL names one).
//
//   auto client = tailnet::ClientFor(home, binding.Server, {.Request = 30s});
//   auto resp = client->Do({.url = "http://palvero-box/health"}, stop);
//
// Switching is the transport a gateway points at its project's server, and again at another
// one after a join, while the clients that hold it keep working.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpc/httpc.h"
#include "tailnet/registry.h"

namespace palvero::tailnet {

// Limits a caller asks for; zero means none (or the default below).
struct Timeouts {
  std::chrono::milliseconds Request{0};  // a whole request, reply body included
  std::chrono::milliseconds Dial{0};     // opening one connection (plain servers only)
};

// How long a dial to a loopback proxy may take: a stale registry entry costs little.
inline constexpr std::chrono::milliseconds ProxyDialTimeout{150};
// The newest live proxies a request tries, in order.
inline constexpr int maxProxyAttempts = 2;
// The port of a tailnet server whose URL names none.
inline constexpr int kDefaultServerPort = 7070;

// No live gateway proxy serves this server on this machine.
inline constexpr base::Sentinel ErrNoProxy("no tailnet gateway running for this server");
// The proxy works but cannot reach the server; the error's UpstreamStatus holds the status
// of the proxy's reply. Its text: "tailnet proxy cannot reach the server (HTTP 502)".
inline constexpr base::Sentinel ErrUpstream("tailnet proxy cannot reach the server");
struct UpstreamStatus : base::ErrorDetail {
  explicit UpstreamStatus(int status) : Status(status) {}
  int Status;
};

// The client for `server_url`: never fails. The choice between the process node and a
// gateway's proxy is made now: a process node set later serves only clients made later.
std::shared_ptr<httpc::RoundTripper> ClientFor(const std::string& home, std::string_view server_url,
                                               const Timeouts& timeouts);
// A client of plain http and https servers with those limits.
std::shared_ptr<httpc::RoundTripper> plainClient(const Timeouts& timeouts);

// Sends each request through a live loopback proxy of a gateway of this machine that serves
// the server, the newest first. A second proxy is tried only when the first one could not
// be reached at all, so a request never runs twice; a proxy that answers for the server
// (whatever the status) or says the server is down ends the request.
class ProxyTransport final : public httpc::RoundTripper {
 public:
  // `timeout` bounds one try (zero: none); `dial` bounds the connection to a proxy (zero:
  // ProxyDialTimeout).
  ProxyTransport(std::string home, std::string server_url, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds dial = {});

  base::Result<httpc::Response> Do(const httpc::Request& req, std::stop_token stop) override;

 private:
  base::Result<httpc::Response> attempt(const httpc::Request& req, std::stop_token stop, int port,
                                        const std::string& token);
  std::shared_ptr<httpc::Client> transportFor(int port);
  // Drops the connections to every proxy that is no longer live.
  void forget(const std::vector<Entry>& live);
  std::string rememberedToken();
  void clearToken(const std::string& rejected);

  const std::string home_;
  const std::string server_url_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds dial_;

  std::mutex token_mu_;  // over token_
  std::string token_;    // empty until read, and after the proxy rejected it

  std::mutex mu_;  // over transports_
  std::map<int, std::shared_ptr<httpc::Client>> transports_;
};

// Sends every request to port 7070 of the URL's host unless the URL names a port.
class defaultPort final : public httpc::RoundTripper {
 public:
  // `timeout` applies to requests that set no limit of their own (zero: none).
  defaultPort(std::shared_ptr<httpc::RoundTripper> next, std::chrono::milliseconds timeout = {});
  base::Result<httpc::Response> Do(const httpc::Request& req, std::stop_token stop) override;

 private:
  const std::shared_ptr<httpc::RoundTripper> next_;
  const std::chrono::milliseconds timeout_;
};

// The URL with ":7070" after its host when it names no port.
std::string WithDefaultPort(std::string_view url);

// Sends each request through the transport of the server named by the last Use. Requests
// already under way keep the transport they started with.
class Switching final : public httpc::RoundTripper {
 public:
  explicit Switching(std::string home);

  // Makes the transport of ClientFor(home, server_url) current. http and https servers (and
  // an empty URL: no server) share one client, so connections are reused across switches.
  void Use(std::string_view server_url);

  base::Result<httpc::Response> Do(const httpc::Request& req, std::stop_token stop) override;

 private:
  std::shared_ptr<httpc::RoundTripper> Current() const;

  const std::string home_;
  const std::shared_ptr<httpc::RoundTripper> direct_;
  mutable std::mutex mu_;
  std::shared_ptr<httpc::RoundTripper> current_;  // guarded by mu_
};

// A Switching already pointed at `server_url`.
std::shared_ptr<Switching> NewSwitching(const std::string& home, std::string_view server_url);

}  // namespace palvero::tailnet
