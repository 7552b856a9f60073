#pragma once

// The host's own tailnet daemon as a node: its local API over its Unix socket answers for
// status and peers, and the node's connections are the machine's own sockets on its tailnet
// addresses. The daemon is already logged in for the whole machine, so the auth key, the
// device name and the tags of the configuration do not change it, and it is never logged out
// from here.

#include <memory>
#include <string>
#include <string_view>

#include "tailnet/embedded.h"

namespace palvero::tailnet {

// Where the daemon's local API listens unless "PALVERO_TAILNET_SOCKET" names another socket.
inline constexpr std::string_view kDaemonSocket = "/var/run/tailscale/tailscaled.sock";
inline constexpr std::string_view kDaemonSocketEnv = "PALVERO_TAILNET_SOCKET";

// The daemon's socket this process would use.
std::string DaemonSocketPath();

std::unique_ptr<EmbeddedNode> NewLocalAPINode(std::string socket_path, NodeConfig config);

}  // namespace palvero::tailnet
