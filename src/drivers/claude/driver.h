#pragma once

// The driver registered as "claude": Claude Code, both the command-line program and the Code
// tab of Claude Desktop. Install writes the MCP server and the hooks into the user's Claude
// Code files (install.h); each hook event runs the codec (codec.h).

#include <memory>
#include <string_view>

#include "drivers/driver.h"

namespace palvero::drivers::claude {

inline constexpr std::string_view kName = "claude";
inline constexpr std::string_view kHookUsage =
    "usage: palvero-client hook claude (the event is read from the payload)";
// Set by Claude Desktop for the sessions of its Code tab.
inline constexpr std::string_view kEnvEntrypoint = "CLAUDE_CODE_ENTRYPOINT";
inline constexpr std::string_view kDesktopEntrypoint = "claude-desktop";

class ClaudeDriver : public Driver, public SkillHost {
 public:
  gateway::CallerSource CallerSource() const override;
  base::Result<InstallResult> Install(const InstallOptions& options) const override;
  Installation Installed(const InstallOptions& options) const override;
  std::string JoinAddendum(const std::string& conversation_id) const override;
  std::string Name() const override;
  base::Result<> RunHook(std::stop_token stop, const std::vector<std::string>& args,
                         std::istream& in, std::ostream& out) const override;
  std::string StartupInstructions(const std::string& project_root) const override;
  base::Result<> Uninstall(const InstallOptions& options) const override;
  std::string WatcherInstruction(const std::string& conversation_id) const override;
  base::Result<std::string> SkillsDir(const InstallOptions& options) const override;
};

std::unique_ptr<Driver> New();

}  // namespace palvero::drivers::claude
