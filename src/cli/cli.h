#pragma once

// The command entry shared by both programs: reads the leading logging options and the
// logging environment, sets up logging, prints usage and version texts, runs one command and
// turns its outcome into the exit code (0 success, 1 a failed command, 2 bad usage).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "logging/logging.h"

namespace palvero::cli {

// Stands for an argument holding an invitation in the debug record: it may carry a tailnet
// auth key, so no part of it is shown.
inline constexpr std::string_view kInviteMask = "<invite redacted>";

struct LoggingOptions {
  logging::Level level = logging::LevelInfo;
  std::string level_name;  // as written, lower-cased
  bool file_enabled = true;
  std::string file_path;   // empty: the default file
  std::string color_mode;  // "auto", "always" or "never"
};

struct ParsedArgs {
  LoggingOptions options;
  std::vector<std::string> rest;  // from the command word on
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads "PALVERO_LOG_LEVEL", "PALVERO_FILE_LOG" and "PALVERO_LOG_FILE", then the logging
// options before the command word.
base::Result<ParsedArgs> ParseLoggingOptions(const std::vector<std::string>& args,
                                             const EnvLookup& env);
base::Result<ParsedArgs> ParseLoggingOptions(const std::vector<std::string>& args);

// The client's default log file name for the command: "gateway-p<pid>.log" for "mcp",
// "watch-p<pid>.log" for "watch", "unassigned.unknown.log" for "hook", else "cli.log".
std::string ClientLogName(const std::vector<std::string>& rest, int pid);

// The arguments as the debug record shows them, invitations masked.
std::vector<std::string> MaskInvites(const std::vector<std::string>& args);

// The whole entry for a role ("client" or "server"); returns the exit code.
int Run(const std::vector<std::string>& args, std::string_view role, const Commands& commands);
// The client program's entry, with the bare call that the Grok application makes for hooks.
int RunClient(const std::vector<std::string>& args, const Commands& commands);

int RunServerCommand(const std::vector<std::string>& rest, const Commands& commands);
int RunClientCommand(const std::vector<std::string>& rest, const Commands& commands);
// Runs a command with a token that is never stopped: 0, or 1 after logging its error.
int RunCommand(const CommandFunc& command, const std::vector<std::string>& args);

}  // namespace palvero::cli
