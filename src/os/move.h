#pragma once

// Moves of files and folders, and the folder flushes that put a move on the disk.

#include <string>

#include "base/error.h"

namespace palvero::os {

// Renames `from` to `to`, replacing what `to` names ("rename from to: ...").
base::Result<> Rename(const std::string& from, const std::string& to);
// The same between open folders; `shown` is the path errors name ("rename shown: ...").
base::Result<> RenameAt(int from_dir, const std::string& from_name, int to_dir,
                        const std::string& to_name, const std::string& shown);
// Renames `from` to `to` only when `to` does not exist yet, in one step: an existing `to`
// fails with an error IsExist matches.
base::Result<> RenameNoReplace(const std::string& from, const std::string& to);
// The same between open folders; `shown` is the path errors name.
base::Result<> RenameNoReplaceAt(int from_dir, const std::string& from_name, int to_dir,
                                 const std::string& to_name, const std::string& shown);
// Puts a rename from `from` to `to` on the disk: flushes the folder it went to, and the one
// it came from when that is another.
base::Result<> FlushMove(const std::string& from, const std::string& to);
// The same for a move between open folders; the paths are for errors.
base::Result<> FlushMoveAt(int from_dir, const std::string& from_shown, int to_dir,
                           const std::string& to_shown);

}  // namespace palvero::os
