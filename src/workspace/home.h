#pragma once

// The client home folder and the small path rules around it.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace palvero::workspace {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
using HomeLookup = std::function<base::Result<std::string>()>;

// "PALVERO_HOME" cleaned when set, else the user's home joined with ".palvero".
// Errors: "user home directory is empty", or the lookup's own error.
base::Result<std::string> ResolveClientHome(const EnvLookup& env, const HomeLookup& home);
// The same with the process environment and the user database.
base::Result<std::string> ResolveClientHome();
// The working folder joined with "data".
base::Result<std::string> DefaultServerDataDir();
// The trimmed text; empty when blank or when it holds "${" (left unexpanded by an app).
std::string ProjectDirFromEnv(const std::string& text);
// This machine's client ID: 32 lower-case hex digits kept in home/"client-id" (0600), made on
// first use under the path lock.
base::Result<std::string> ClientID(const std::string& home);

}  // namespace palvero::workspace
