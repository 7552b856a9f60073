#pragma once

// A new, empty workspace folder on the server, which comes into being whole or not at all.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

// The cause of "workspace %q already exists: %w".
inline constexpr base::Sentinel kErrFileExists{"file already exists"};

// Builds data_dir/workspaces/<name> with its folders and first files in a temporary sibling
// folder and renames that into place without replacing anything. Returns the new folder.
base::Result<std::string> CreateWorkspaceSkeleton(std::string_view data_dir, std::string_view name);

}  // namespace palvero::workspace
