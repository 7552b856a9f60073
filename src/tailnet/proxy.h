#pragma once

// A gateway's loopback proxy: a small HTTP server on 127.0.0.1 that carries the requests of
// the machine's short-lived client processes (hooks, watchers, commands) through the
// gateway's tailnet node to the server. Only callers that present the machine's proxy token
// get through, and while the node is up the proxy announces itself in the proxy registry.
//
//   auto proxy = TRY(tailnet::NewProxy(home, "tailnet://palvero-box", project));
//   auto node = TRY(tailnet::NewClientNode(home, machine, proxy->Port()));
//   node->Start(stop);
//   TRY(proxy->Start(node));
//   ...
//   proxy->Close();  // before the node's Close

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "os/file.h"
#include "tailnet/node.h"

namespace palvero::tailnet {

class ForwardServer;

// The request header that carries the proxy token.
inline constexpr std::string_view kTokenHeader = "X-Palvero-Tailnet-Token";
// Set only on the replies the proxy makes itself when it refuses a request (kProxyToken) or
// cannot reach the server (kProxyUpstream); every reply of the server passes without it.
inline constexpr std::string_view kProxyHeader = "X-Palvero-Proxy";
inline constexpr std::string_view kProxyToken = "token";
inline constexpr std::string_view kProxyUpstream = "upstream";
// The proxy's own route: how it and its node are doing.
inline constexpr std::string_view kStatusPath = "/_palvero/status";

// What the status route answers, as JSON with the keys "node", "server", "project",
// "connected" and "error" (left out when empty).
struct ProxyStatus {
  std::string Node;  // the node's name on the tailnet, or the device name it asked for
  std::string Server;
  std::string Project;
  bool Connected = false;
  std::string Error;  // the node's start error
};
std::string ProxyStatusJSON(const ProxyStatus& status);
// The record from its JSON form; keys it does not know are passed over.
base::Result<ProxyStatus> ParseProxyStatus(std::string_view text);

class Proxy {
 public:
  ~Proxy();  // closes the proxy
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The loopback port, reserved from creation on.
  int Port() const { return port_; }

  // Serves the port, forwarding through the node, and advertises the proxy once the node is
  // up. Errors: the server URL's own, "read tailnet token: ...". At most once.
  base::Result<> Start(std::shared_ptr<Node> node);

  // Stops advertising and waits for the advertiser, then stops serving (waiting at most 2
  // seconds for requests in flight) and removes the registry entry. Later calls do nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Proxy>> NewProxy(const std::string& home,
                                                       const std::string& server_url,
                                                       const std::string& project);
  Proxy(std::string home, std::string server_url, std::string server_key, std::string project,
        os::UniqueFd listener, int port);

  // The presented token is the machine's, as the token file says now.
  bool guard(std::string_view presented);
  // The status route's JSON.
  std::string status(std::stop_token stop);
  void advertise(std::stop_token stop);

  const std::string home_;
  const std::string server_url_;
  const std::string server_key_;
  const std::string project_;
  const int port_;

  std::mutex life_mu_;     // over the fields up to the advertiser, and Start against Close
  os::UniqueFd listener_;  // until the server takes it
  std::shared_ptr<Node> node_;
  std::unique_ptr<ForwardServer> forward_;
  std::stop_source cancel_;  // ends the advertiser
  std::thread advertiser_;
  bool started_ = false;  // Start was called
  bool serving_ = false;  // Start ran to its end
  bool closed_ = false;

  std::mutex token_mu_;  // over token_ and token_file_
  std::string token_;    // the remembered proxy token
  os::FileInfo token_file_;
};

// A proxy for the server at `server_url` (a "tailnet://" URL) of the gateway of `project`,
// listening on a port of 127.0.0.1 that the system picks. Errors: the server URL's own, the
// listening socket's.
base::Result<std::unique_ptr<Proxy>> NewProxy(const std::string& home,
                                              const std::string& server_url,
                                              const std::string& project);

}  // namespace palvero::tailnet
