#pragma once

// What a Node needs of the tailnet node it runs on. Three implementations stand behind it:
// the loopback simulation (control URL "sim:<folder>"), the host's own tailnet daemon through
// its local API, and an unavailable node that fails every call with one clear error.
// OpenEmbeddedNode picks one from the configuration.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::tailnet {

// The configuration a node is given before it starts.
struct NodeConfig {
  std::string Hostname;        // the device name asked for
  std::string Dir;             // the node's own folder
  bool InMemoryState = false;  // otherwise the state lives in Dir and survives a restart
  bool Ephemeral = false;      // the device leaves the tailnet when its node ends
  std::string AuthKey;         // a secret: never logged
  std::string ControlURL;      // empty: the default coordination server
  std::vector<std::string> AdvertiseTags;
  // Lines for the user, and the node's other lines.
  std::function<void(std::string_view)> UserLog;
  std::function<void(std::string_view)> DebugLog;
};

// A device as the tailnet knows it.
struct DeviceRecord {
  std::string HostName;
  std::string DNSName;  // with its trailing "."
  std::vector<std::string> TailnetIPs;
  std::vector<std::string> Tags;
};

// The node's own view: its device record (none before it joined) and its backend state
// ("Running" once it serves).
struct NodeStatus {
  std::optional<DeviceRecord> Self;
  std::string BackendState;
};

// The answer to "who is at this address": the peer's device name (a full DNS name with its
// trailing ".") and tags; no device when the answer names none.
struct PeerDevice {
  std::string Name;
  std::vector<std::string> Tags;
};

class EmbeddedNode {
 public:
  virtual ~EmbeddedNode() = default;

  // Joins the tailnet and waits until the node runs or fails. The error's text carries the
  // phrases people are told about: an expired or rejected key, an unreachable control server.
  virtual base::Result<NodeStatus> Up(std::stop_token stop) = 0;
  // Starts the node without waiting, as the local API calls need; starting twice is fine.
  virtual base::Result<> StartBackground() = 0;
  // A connection over the tailnet to "host:port" (a device name or a tailnet address).
  virtual base::Result<os::UniqueFd> Dial(std::stop_token stop, const std::string& network,
                                          const std::string& address) = 0;
  // A listening socket on the node's tailnet address (":7070", or an own address and port).
  virtual base::Result<os::UniqueFd> Listen(const std::string& network,
                                            const std::string& address) = 0;
  // Who the peer at "ip:port" is.
  virtual base::Result<std::optional<PeerDevice>> WhoIs(std::stop_token stop,
                                                        const std::string& address) = 0;
  // The node's status without its peers.
  virtual base::Result<NodeStatus> StatusWithoutPeers(std::stop_token stop) = 0;
  // Takes the device off the tailnet.
  virtual base::Result<> Logout(std::stop_token stop) = 0;
  virtual base::Result<> Close() = 0;
};

// The node the configuration calls for: the loopback simulation for a "sim:<folder>" control
// URL; otherwise the host's tailnet daemon when its local API socket is there; otherwise a
// node that fails with kErrNoBackend.
std::unique_ptr<EmbeddedNode> OpenEmbeddedNode(NodeConfig config);
// Whether a node with this control URL has a tailnet to run on here; otherwise the error
// every call of its node would fail with (kErrNoBackend, or a "sim:" URL without a folder).
// Cheap: nothing is started.
base::Result<> BackendAvailable(std::string_view control_url);

// Every call of a node without a tailnet to run on fails with an error that carries this.
inline constexpr base::Sentinel kErrNoBackend("no tailnet on this machine");

}  // namespace palvero::tailnet
