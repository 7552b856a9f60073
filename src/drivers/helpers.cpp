/*
 * Finds the client program that integrations name, derives the path of the shim beside it and
 * spells the watcher command from that. WatcherCommand chains the other two functions, so a new
 * client path reaches the command without further change.
 */
#include "drivers/helpers.h"

#include "base/path.h"
#include "os/process.h"
#include "watch/watch.h"

namespace palvero::drivers {

base::Result<std::string> ClientExecutable() {
  std::string from_env = os::GetenvOr(std::string(kEnvClientExe));
  if (!from_env.empty()) return from_env;
  return os::ExecutablePath();
}

std::string ShimPath(std::string_view client) {
  const size_t slash = client.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? client : client.substr(slash + 1);
  const size_t dot = file.find_last_of('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot);
  std::string shim = std::string(kShimName) + std::string(extension);
  if (slash == std::string_view::npos) return shim;
  // A slash at index 0 is itself the folder and is kept: "/palvero-client" gives "/palvero-shim",
  // not a relative name.
  return base::JoinPath(client.substr(0, slash == 0 ? 1 : slash), shim);
}

std::string WatcherCommand(std::string_view conversation_id) {
  auto client = ClientExecutable();
  return watch::Command(client ? ShimPath(*client) : std::string(kShimName), conversation_id);
}

}  // namespace palvero::drivers
