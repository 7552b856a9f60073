#pragma once

// Signed client builds placed by the operator below the data directory's "clients" folder:
// the reading of that folder and the test of an agent's client against the published build
// of its platform. The announcement and the download route are the server's
// (server/client_routes.h).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "release/release.h"
#include "store/agents.h"

namespace palvero::store {

inline constexpr std::string_view kClientsDir = "clients";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr base::Duration kClientBuildsMaxAge = std::chrono::seconds(10);

// Client builds by platform name ("linux-amd64").
using ClientBuildMap = std::map<std::string, release::Manifest>;

// The usable builds of a clients folder by platform; a folder that cannot be listed gives
// none. Never fails: unusable builds are left out (and logged when their manifest is bad).
ClientBuildMap readClientBuilds(const std::string& clients_dir);
// Whether the agent runs a client built before the published build of its platform.
bool clientOutdated(const AgentRecord& agent, const ClientBuildMap& builds);

class Core;

// The cache of client build manifests, read at most once per 10 seconds.
class ClientBuildCache {
 public:
  explicit ClientBuildCache(Core& core) : core_(core) {}
  ClientBuildCache(const ClientBuildCache&) = delete;
  ClientBuildCache& operator=(const ClientBuildCache&) = delete;

  // The usable builds below "clients" by platform; read at most once per 10 seconds, under
  // the cache lock, so concurrent callers wait for one read. Never fails.
  std::shared_ptr<const ClientBuildMap> ClientBuilds();

 private:
  Core& core_;
  std::mutex mu_;
  base::Time read_;  // zero before the first read
  // A map, once made, is never changed: a new read replaces it whole.
  std::shared_ptr<const ClientBuildMap> builds_;
};

}  // namespace palvero::store
