#pragma once

// What every driver uses to name the client and the shim in the integrations it writes, and
// to spell the command with which an agent starts its inbox watcher.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::drivers {

// Names the real client inside a client that the shim started from a private copy.
inline constexpr std::string_view kEnvClientExe = "PALVERO_CLIENT_EXE";
inline constexpr std::string_view kShimName = "palvero-shim";

// The client program that integrations and watcher commands name: "PALVERO_CLIENT_EXE" when it
// is not empty (taken as it stands), else the running program's path.
base::Result<std::string> ClientExecutable();

// The shim beside the client: the client's folder joined with "palvero-shim" and the client's
// extension (the text from the last "." of the file name; a "." in a folder name is none).
std::string ShimPath(std::string_view client);

// The shell command that starts the conversation's inbox watcher through the shim beside
// ClientExecutable() ("palvero-shim" when that is unknown), quoted for a POSIX shell where the
// path or the ID needs it.
std::string WatcherCommand(std::string_view conversation_id);

}  // namespace palvero::drivers
