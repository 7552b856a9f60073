#pragma once

// Whole-file replacement: readers see the old or the whole new content, never a part, and the
// new content is on the disk when the call returns.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

// Writes a temporary file (".name.tmp-XXXX") in the target's folder with `mode`, flushes it,
// renames it over the target and flushes the folder. Missing folders are created with
// `dir_mode` (the client's 0700, the server's 0755).
base::Result<> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                               mode_t dir_mode = 0700);
// An ordinary rename that replaces an existing target, then flushes the target's folder (and
// the source's, when it differs).
base::Result<> RenameFile(const std::string& from, const std::string& to);

}  // namespace palvero::workspace
