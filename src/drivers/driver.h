#pragma once

// The contract every agent application's driver fulfils, and the four capabilities a driver
// may add. Drivers are stateless: what one remembers lives in files (the application's
// configuration, the client home), so the same value serves every caller and thread.

#include <istream>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/api/caller.h"
#include "gateway/api/extension.h"

namespace palvero::drivers {

// Input of Install, Uninstall, Installed and SkillsDir; an empty field means the default.
struct InstallOptions {
  std::string UserHome;        // whose configuration files; default the current user's
  std::string ExecutablePath;  // the client to write into the integration; default this one
  std::string TargetOS;        // folder layout; read by the Cowork driver only
  std::string LogLevel;        // client log level to pass on; default none
  std::string ProjectDir;      // project-bound drivers only
  std::string AgentBase;       // project-bound drivers only
};

struct InstallResult {
  std::string Location;      // the folder or file written, shown to the user
  std::string Instructions;  // one paragraph on what to do next
  std::string ProjectDir;    // project-bound drivers only
};

// Where an integration lives and whether it is there.
struct Installation {
  std::string location;
  bool present = false;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Reads the trusted identity of each forwarded tool call; none: the gateway's default.
  virtual gateway::CallerSource CallerSource() const = 0;
  virtual base::Result<InstallResult> Install(const InstallOptions& options) const = 0;
  virtual Installation Installed(const InstallOptions& options) const = 0;
  // Appended to a successful join reply; may be empty.
  virtual std::string JoinAddendum(const std::string& conversation_id) const = 0;
  // The application's name, the driver's key in the registry.
  virtual std::string Name() const = 0;
  virtual base::Result<> RunHook(std::stop_token stop, const std::vector<std::string>& args,
                                 std::istream& in, std::ostream& out) const = 0;
  // Added to the gateway's MCP instructions; may be empty.
  virtual std::string StartupInstructions(const std::string& project_root) const = 0;
  virtual base::Result<> Uninstall(const InstallOptions& options) const = 0;
  // How inbox notices reach the agent of the conversation.
  virtual std::string WatcherInstruction(const std::string& conversation_id) const = 0;
};

// Work the gateway runs in a task of its own for its whole life; returns when stop stops.
class Background {
 public:
  virtual ~Background() = default;
  virtual void RunBackground(std::stop_token stop, const std::string& project_root) const = 0;
};

// Functions the gateway plugs into its tool list, request handling and join check.
class GatewayExtender {
 public:
  virtual ~GatewayExtender() = default;
  virtual gateway::Extension GatewayExtension(const std::string& project_root,
                                              const std::string& client_home) const = 0;
};

// Marker, tested like the other capabilities: the install command takes a project folder, an
// agent base name and a server with a workspace for this driver.
class ProjectBound {
 public:
  virtual ~ProjectBound() = default;
};

// The folder in which the application looks for skills.
class SkillHost {
 public:
  virtual ~SkillHost() = default;
  virtual base::Result<std::string> SkillsDir(const InstallOptions& options) const = 0;
};

}  // namespace palvero::drivers
