#include "gateway/agent_identity.h"

#include "base/path.h"
#include "base/utf8.h"
#include "os/process.h"
#include "release/release.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::gateway {

mirror::AgentRegistration agentIdentity::registration(
    const std::string& agent, const std::string& role, const Caller& caller,
    const std::optional<mcpsdk::Implementation>& session, bool takeover) const {
  mirror::AgentRegistration r = refresh(agent);
  r.Refresh = false;
  r.Role = role;
  r.Client = caller.Client;
  if (r.Client.empty()) r.Client = client;
  if (r.Client.empty() && session) r.Client = session->name;
  r.ClientVersion = caller.ClientVersion;
  r.Model = caller.Model;
  r.Takeover = takeover;
  return r;
}

mirror::AgentRegistration agentIdentity::refresh(const std::string& agent) const {
  return mirror::AgentRegistration{
      .Name = agent,
      .ClientID = clientID,
      .ProjectKey = projectKey,
      .Project = project,
      .Host = platform.Host,
      .OS = platform.OS,
      .OSVersion = platform.OSVersion,
      .Arch = platform.Arch,
      .Client = client,
      .PalveroVersion = platform.PalveroVersion,
      .Refresh = true,
  };
}

std::string palveroVersion(std::string_view version, base::Time build_time,
                           std::string_view fallback) {
  if (build_time.IsZero()) return std::string(fallback);
  return std::string(version) + "+" + base::FormatLayout(build_time.UTC(), "20060102T150405");
}

base::Result<agentIdentity> makeAgentIdentity(const std::string& home, const std::string& root,
                                              std::string_view version, base::Time build_time,
                                              std::string_view client) {
  agentIdentity id;
  id.clientID = TRY(workspace::ClientID(home));
  id.projectKey = TRY(workspace::ProjectKey(root));
  id.platform = platform::Collect(version);
  id.platform.PalveroVersion = palveroVersion(version, build_time, id.platform.PalveroVersion);
  id.project = base::BaseName(root);
  id.client = std::string(base::TrimSpace(client));
  return id;
}

base::Result<agentIdentity> newAgentIdentity(const std::string& home, const std::string& root,
                                             std::string_view version) {
  return makeAgentIdentity(home, root, version, release::BuildTime(),
                           os::GetenvOr(std::string(kEnvClient)));
}

std::optional<mcpsdk::Implementation> sessionClientInfo(const mcpsdk::ToolCall& call) {
  const mcpsdk::Implementation& client = call.context().client;
  if (client.name.empty() && client.version.empty()) return std::nullopt;
  return client;
}

}  // namespace palvero::gateway
