#pragma once

// `palvero-client install <app>` and `uninstall <app>`: connect one agent application (its
// driver writes the integration, the skill file goes into its skills folder, old client logs
// are cleared, and on request the machine enrols in a tailnet and a project folder is bound),
// and disconnect it again. "invite accept" runs the install in the same process.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drivers/registry.h"

namespace palvero::clientcmd {

// The install succeeded but the Cowork chats cannot be woken: the integration stays, and the
// caller (the invitation flow) counts the application as installed.
inline constexpr base::Sentinel errWakesNotReady{"installed, but Cowork chats cannot be woken"};

inline constexpr std::string_view kErrShimMissing =
    "%s not found: clients launch the gateway through palvero-shim, which must sit next to "
    "palvero-client (`make build` builds both)";

// What the commands work with; a default value is the program's own.
struct InstallContext {
  const drivers::Registry* registry = nullptr;  // null: the built-in drivers
  std::string client_path;                      // empty: the running program
  int out_fd = 1;
  int in_fd = 0;
  int err_fd = 2;
  // Whether the Cowork chats can be woken, checked after a Cowork install; null: not checked.
  std::function<base::Result<>(std::stop_token)> ready_cowork_wakes;
};

base::Result<> runInstall(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runInstallWith(const InstallContext& ctx, std::stop_token stop,
                              const std::vector<std::string>& args);
base::Result<> runUninstall(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runUninstallWith(const InstallContext& ctx, std::stop_token stop,
                                const std::vector<std::string>& args);

// Whether a log file's name is that of a process still running: "gateway-p<pid>.log",
// "shim-p<pid>.log" or "watch-p<pid>.log" with a process ID written as the process writes it
// (digits, no leading zero, above zero, fits a pid) for which `alive` says yes.
bool LiveProcessLog(std::string_view name, const std::function<bool(int)>& alive);

// Deletes the client's log files except those of running processes, prints how many went,
// and logs those that could not be deleted. Never fails: a problem is only logged.
void clearClientLogs(int out_fd, const std::function<bool(int)>& alive);

}  // namespace palvero::clientcmd
