#pragma once

// Signed client builds placed by the operator below the data directory's "clients" folder:
// the reading of that folder, the announcement on snapshot and events replies, and the test
// of an agent's client against the published build of its platform. The download route
// (serveClient) is declared with the other routes.

#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "server/agent.h"
#include "server/store.h"

namespace palvero::server {

inline constexpr std::string_view kClientsDir = "clients";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kClientBuildsHeader = "X-Palvero-Client-Builds";
inline constexpr base::Duration clientBuildsMaxAge = std::chrono::seconds(10);

// The usable builds of a clients folder by platform; a folder that cannot be listed gives
// none. Never fails: unusable builds are left out (and logged when their manifest is bad).
clientBuildMap readClientBuilds(const std::string& clients_dir);
// Sets "X-Palvero-Client-Builds" to every platform's build time, when there is a build.
void announceClientBuilds(Store& store, const httpd::ExchangePtr& ex);
// Whether the agent runs a client built before the published build of its platform.
bool clientOutdated(const AgentRecord& agent, const clientBuildMap& builds);

}  // namespace palvero::server
