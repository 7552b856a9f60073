#pragma once

// `palvero-client mcp`: the process an agent application starts, through the shim, for one
// project. It settles the project, writes a header to its log, prunes old client logs, watches
// its own program file, takes the contributions of the driver named by "PALVERO_CLIENT",
// builds the gateway and serves it on standard input and output until the input ends, a
// shutdown signal arrives, the program file changes or goes, or the gateway fails; then it
// stops its background tasks in a fixed order.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drivers/driver.h"
#include "os/file.h"

namespace palvero::clientcmd {

inline constexpr std::string_view kEnvProjectDir = "PALVERO_PROJECT_DIR";
inline constexpr std::string_view kEnvDisableExecWatch = "PALVERO_DISABLE_EXEC_WATCH";
inline constexpr std::string_view kEnvClient = "PALVERO_CLIENT";

inline constexpr std::string_view kMCPUsage = "usage: palvero-client mcp";
inline constexpr std::string_view kReasonExecutableChanged = "executable changed";
inline constexpr std::string_view kReasonExecutableUnavailable = "executable unavailable";

// Client logs older than this are deleted at start.
inline constexpr std::chrono::hours kClientLogMaxAge{7 * 24};

// Writes the skill file into an application's skills folder; true when the file changed.
using SkillSync = std::function<base::Result<bool>(const std::string& dir)>;

// What the command takes from its surroundings besides the environment variables.
struct MCPSurroundings {
  std::function<const drivers::Driver*(std::string_view name)> lookup_driver;
  // None: skills are not written.
  SkillSync sync_skill;
  int in_fd = 0;
  int out_fd = 1;
};

base::Result<> runMCP(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runMCPIn(std::stop_token stop, const std::vector<std::string>& args,
                        const MCPSurroundings& surroundings);

// The program file was replaced or rewritten: another size, modification time, device or
// inode (a replacement keeps size and time when it is a copy that kept its time).
bool executableFileChanged(const os::FileInfo& start, const os::FileInfo& now);

// The first log records of a gateway: the process, its program file, the project and its
// binding.
void logGatewayHeader(const std::string& root);

// Writes the skill into the driver's skills folder, logging what happened.
void syncSkill(const drivers::SkillHost& host, const SkillSync& sync);

// Why the program-file watcher stopped the gateway: written at most once, before the watcher
// cancels the run, and read after serving has ended.
class ExitReason {
 public:
  void Put(std::string_view reason);
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> reason_;  // guarded by mu_
};

// Checks the program file once a second until `stop` stops; on a change puts the reason and
// calls `cancel`.
void watchExecutable(std::stop_token stop, const std::string& path, const os::FileInfo& start,
                     const std::function<void()>& cancel, ExitReason& reasons);

}  // namespace palvero::clientcmd
