#pragma once

// Where Claude Code keeps its configuration, and the integration written there: the MCP
// server "palvero" in the state file (".claude.json"), which starts the gateway through the
// shim, and one hook group per managed event in the settings file ("settings.json"), which
// runs `palvero-client hook claude`. The user's own servers and hook handlers are kept.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "drivers/driver.h"

namespace palvero::drivers::claude {

inline constexpr std::string_view kEnvConfigDir = "CLAUDE_CONFIG_DIR";
inline constexpr std::string_view kServerName = "palvero";

struct Files {
  std::string settings;  // settings.json: the hooks
  std::string state;     // .claude.json: the MCP servers
};

// The files of the options' home, or of the configuration folder the variable names (its
// value, trimmed) when the options name no home.
base::Result<Files> FindFiles(const InstallOptions& options,
                              const std::optional<std::string>& config_dir);

// The client to write into the integration and the log level to pass it (empty for none).
struct Prepared {
  std::string client;
  std::string level;
};
base::Result<Prepared> Prepare(const InstallOptions& options);

// The state file's entry and one hook group of a managed event.
nlohmann::json ServerEntry(const Prepared& p);
nlohmann::json HookGroup(const Prepared& p, std::string_view matcher);

// A handler whose "args" hold "hook" directly followed by "claude".
bool IsSystemHandler(const nlohmann::json& handler);
// Takes every handler of the system out of a hooks object, dropping groups and events left
// empty; true when it found any.
bool RemoveSystemHandlers(nlohmann::json& hooks);

base::Result<InstallResult> InstallFiles(const Files& files, const Prepared& p);
base::Result<> UninstallFiles(const Files& files);
bool InstalledFiles(const Files& files);

}  // namespace palvero::drivers::claude
