#pragma once

// The loopback simulation of a tailnet: every node is a device with its own 127.x.y.z
// address, registered in a control folder that the nodes of one simulated tailnet share;
// dialling and listening are real TCP sockets on those addresses, so the peer address a
// listener sees names the dialling device. Chosen by the control URL "sim:<folder>"; tests
// and local demos run on it.
//
// The control folder:
//   lock               held while a device joins
//   keys/<sha256 hex>  an accepted auth key (SimAcceptAuthKey); a non-empty file is JSON
//                      {"expires": "<RFC 3339>"}
//   devices/<id>.json  a device: its name, the name asked for, address, tags, ephemeral
//   devices/<id>.lock  locked by the process that runs the device, as long as it runs
// An ephemeral device whose lock nobody holds has ended (its process closed the node or
// died, even by SIGKILL) and is removed by the next reader. A persistent device keeps its
// record; its node finds it again through "sim-device.json" in the node's own folder.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tailnet/embedded.h"

namespace palvero::tailnet {

inline constexpr std::string_view kSimScheme = "sim:";
// The simulated tailnet's DNS domain: a device's full name is "<name>.tailnet.sim.".
inline constexpr std::string_view kSimDomain = "tailnet.sim";

// A device of the simulated tailnet.
struct SimDevice {
  std::string ID;
  std::string Name;       // its device name
  std::string Requested;  // the name its node asked for
  std::string Address;    // 127.x.y.z
  std::vector<std::string> Tags;
  bool Ephemeral = false;
};

// The control URL names the simulation.
bool IsSimControl(std::string_view control_url);

// Lets the auth key join devices to the simulated tailnet at `folder` (which is created),
// until `expires` when given. Only the key's SHA-256 is stored.
base::Result<> SimAcceptAuthKey(const std::string& folder, const std::string& auth_key,
                                std::optional<base::Time> expires = std::nullopt);
// The devices of the simulated tailnet, ended ephemeral ones removed.
base::Result<std::vector<SimDevice>> SimDevices(const std::string& folder);

// A node of the simulated tailnet at `folder`.
std::unique_ptr<EmbeddedNode> NewSimNode(std::string folder, NodeConfig config);

}  // namespace palvero::tailnet
