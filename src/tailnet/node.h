#pragma once

// A process's tailnet node: the server's persistent one, a gateway's ephemeral one, or the
// throwaway node the enrolment brings up once to test a key. It starts in the background,
// is waited for, dials and listens on the tailnet, names the peer behind an address, reports
// itself and closes. Start errors reach callers classified into the texts people read.
//
//   auto node = tailnet::NewServerNode(data_dir, {.Hostname = "palvero-box"});
//   node->Start(stop);
//   if (auto up = node->Ready(stop, std::chrono::hours(1)); !up) ...
//   auto listener = node->Listen(":7070");

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "httpc/httpc.h"
#include "os/file.h"
#include "tailnet/embedded.h"

namespace palvero::tailnet {

// The longest wait of a dial for the node to come up.
inline constexpr std::chrono::seconds DialWait{10};
// The identity cache: at most this many peer addresses, each answered from memory for this
// long, so that an address a departed device leaves behind soon names its new device.
inline constexpr size_t kWhoCacheSize = 1024;
inline constexpr std::chrono::seconds kWhoCacheTTL{60};

// Ready gave up waiting.
inline constexpr base::Sentinel kErrNotConnected("tailnet node not connected yet");
// The caller's stop token was stopped while waiting.
inline constexpr base::Sentinel kErrCanceled("canceled");

// A peer as its node names it.
struct Identity {
  std::string Name;  // its device name, without the trailing "."
  std::vector<std::string> Tags;
};

// This node as the tailnet knows it; every field empty when unknown.
struct SelfInfo {
  std::string Name;     // host name
  std::string DNSName;  // without the trailing "."
  std::vector<std::string> IPs;
  std::vector<std::string> Tags;
  bool Connected = false;  // the backend runs
};

// The server's node, from its command line.
struct ServerOptions {
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
};

// The start error as people read it: an expired or rejected key points at the enrolment
// command, an unreachable control server says so, anything else is "tailnet: ...". The
// original error stays in the chain.
base::Error classify(const base::Error& err);

class Node : public std::enable_shared_from_this<Node> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the node in the background, once; later calls do nothing.
  void Start(std::stop_token stop);
  // Waits for the start: its classified error, kErrCanceled when `stop` is stopped first, or
  // kErrNotConnected when `timeout` passes first.
  base::Result<> Ready(std::stop_token stop, base::Duration timeout);
  // The classified start error once the start finished; nothing before or on success.
  std::optional<base::Error> Err() const;
  // A connection over the tailnet, once the node is up (waiting at most DialWait for that).
  base::Result<os::UniqueFd> DialContext(std::stop_token stop, const std::string& network,
                                         const std::string& address);
  // A listening TCP socket on the tailnet ("tcp" at ":7070", say).
  base::Result<os::UniqueFd> Listen(const std::string& address);
  // An HTTP transport with default settings whose every connection is dialled over the
  // tailnet with DialContext (so each waits for the node as a dial does). The URL's host is
  // a device name or tailnet address, which the system resolver is never asked about. The
  // transport keeps the node alive.
  std::shared_ptr<httpc::RoundTripper> HTTPTransport();
  // The peer behind a remote address ("ip:port", or a bare host).
  base::Result<Identity> WhoIs(std::stop_token stop, const std::string& remote);
  SelfInfo Self(std::stop_token stop);
  // The device name the node was configured with.
  const std::string& RequestedName() const { return requested_; }
  // Closes the node (after logging it out, when asked), waiting at most 5 seconds for each.
  base::Result<> Close(bool logout);

 private:
  friend std::shared_ptr<Node> newNode(std::unique_ptr<EmbeddedNode>, std::string, Clock);
  Node(std::unique_ptr<EmbeddedNode> embedded, std::string requested, Clock clock);

  struct CachedIdentity {
    Identity identity;
    std::chrono::steady_clock::time_point expires;
  };
  void RememberLocked(const std::string& key, const Identity& identity,
                      std::chrono::steady_clock::time_point now);

  std::shared_ptr<EmbeddedNode> server_;
  const std::string requested_;
  const Clock clock_;

  mutable std::mutex mu_;  // over started_, ready_, status_, err_
  std::condition_variable_any ready_cv_;
  bool started_ = false;
  bool ready_ = false;
  std::optional<NodeStatus> status_;
  std::optional<base::Error> err_;

  std::mutex who_mu_;  // over who_cache_
  std::unordered_map<std::string, CachedIdentity> who_cache_;
};

// A node over the given embedded node; `clock` (the steady clock when empty) times the
// identity cache.
std::shared_ptr<Node> newNode(std::unique_ptr<EmbeddedNode> embedded, std::string requested,
                              Node::Clock clock = {});

// A gateway's node: ephemeral, state in memory, named ClientHostname of the enrolment's
// prefix, this machine and the proxy's port, tagged "tag:palvero-client". Errors: "read
// tailnet auth key: ..." and the enrolment settings' own error.
base::Result<std::shared_ptr<Node>> NewClientNode(const std::string& home,
                                                  const std::string& machine, int port);
// The enrolment's test node: ephemeral, state in memory, "palvero-enroll-check", no tags.
std::shared_ptr<Node> NewThrowaway(const std::string& auth_key, const std::string& control_url);
// The server's node: persistent, state in the data directory's "tailnet" folder, tagged
// "tag:palvero-server".
std::shared_ptr<Node> NewServerNode(const std::string& data_dir, const ServerOptions& options);

}  // namespace palvero::tailnet
