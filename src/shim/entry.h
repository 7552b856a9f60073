#pragma once

// The program around the supervisor: the command line, the environment, the log, the
// shutdown signals and the exit code.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::shim {

inline constexpr std::string_view kUsage =
    "usage: palvero-shim [--log-level <level>] mcp | watch --session <id>";

// The first argument that is not an option ("--log-level" takes the next one with it); empty
// when there is none. The program accepts only "mcp" and "watch".
std::string Mode(const std::vector<std::string>& args);
// The client beside the shim: "palvero-client" with the shim file's extension.
std::string TargetFor(const std::string& self);
// The client home: "PALVERO_HOME" when set and not empty, else ".palvero" in the user's home.
base::Result<std::string> ClientHome();
// True once the process that is the parent now has ended; empty when there is none to watch
// (the shim was already handed to init).
std::function<bool()> ParentWatch();
// The shim's log, "logs/shim-p<pid>.log" in the client home: each line the local time
// ("15:04:05"), a blank and the message. Empty when the folder or the file cannot be made.
std::function<void(const std::string&)> OpenLog(const std::string& home);

// The whole program, given its arguments after its name; returns the exit code: 0 after
// every orderly end, 1 when it cannot start, 2 for a usage error.
int Main(const std::vector<std::string>& args);

}  // namespace palvero::shim
