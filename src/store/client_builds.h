#pragma once

// Signed client builds placed by the operator below the data directory's "clients" folder:
// the reading of that folder and the test of an agent's client against the published build
// of its platform. The announcement and the download route are the server's
// (server/client_routes.h).

#include <string>
#include <string_view>

#include "store/agents.h"
#include "store/store.h"

namespace palvero::store {

inline constexpr std::string_view kClientsDir = "clients";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr base::Duration clientBuildsMaxAge = std::chrono::seconds(10);

// The usable builds of a clients folder by platform; a folder that cannot be listed gives
// none. Never fails: unusable builds are left out (and logged when their manifest is bad).
clientBuildMap readClientBuilds(const std::string& clients_dir);
// Whether the agent runs a client built before the published build of its platform.
bool clientOutdated(const AgentRecord& agent, const clientBuildMap& builds);

}  // namespace palvero::store
