#pragma once

// Who holds an agent name on the server's roster: this client installation and this project,
// plus the facts other agents see beside the name (project, host, system, application, model,
// program version). The gateway makes one identity when it is built and fills every
// registration it sends from it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gateway/api/caller.h"
#include "mcpsdk/types.h"
#include "mirror/client.h"
#include "platform/platform.h"

namespace palvero::gateway {

inline constexpr std::string_view kEnvClient = "PALVERO_CLIENT";

struct agentIdentity {
  std::string clientID;    // this client installation
  std::string projectKey;  // the project root's key
  std::string project;     // the last element of the project root
  std::string client;      // "PALVERO_CLIENT", trimmed; may be empty
  platform::Info platform;

  // The registration a join sends. The application is the caller's own word for itself, else
  // the driver's name, else the name its MCP client gave at initialisation.
  mirror::AgentRegistration registration(const std::string& agent, const std::string& role,
                                         const Caller& caller,
                                         const std::optional<mcpsdk::Implementation>& session,
                                         bool takeover) const;
  // The re-registration of a name that should be on the roster already: nothing the last
  // join's caller said, only what this process knows.
  mirror::AgentRegistration refresh(const std::string& agent) const;
};

// The identity of this client and project. `build_time` is this program's build time (the
// zero time when it carries none) and `client` the raw value of "PALVERO_CLIENT".
base::Result<agentIdentity> makeAgentIdentity(const std::string& home, const std::string& root,
                                              std::string_view version, base::Time build_time,
                                              std::string_view client);
// The same with this build's time and this process's environment.
base::Result<agentIdentity> newAgentIdentity(const std::string& home, const std::string& root,
                                             std::string_view version);

// The program version the roster shows: the version, "+" and the build time in UTC
// (20260102T030405) when the build has one; else `fallback`, the version stamped with the
// program file's time (or alone) as the platform facts give it.
std::string palveroVersion(std::string_view version, base::Time build_time,
                           std::string_view fallback);

// The name and version the call's MCP client gave at initialisation; none when it gave none.
std::optional<mcpsdk::Implementation> sessionClientInfo(const mcpsdk::ToolCall& call);

}  // namespace palvero::gateway
