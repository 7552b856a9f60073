#pragma once

// What the tailnet state needs of folders and files: an entry's kind and modification time,
// the names in a folder, removal, exclusive locks on open files and the folder for temporary
// files.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

enum class EntryType { kRegular, kDir, kSocket, kOther };

struct EntryInfo {
  EntryType type = EntryType::kOther;
  int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
};

// The entry at path, through a link at its place when `follow_links` ("stat path: ...").
base::Result<EntryInfo> StatEntry(const std::string& path, bool follow_links);
// The names in the folder except "." and "..", sorted ("open path: ...").
base::Result<std::vector<std::string>> ListNames(const std::string& dir);
// Removes a file or a link, never a folder ("remove path: ...").
base::Result<> RemoveFile(const std::string& path);

// Opens a file for locking, creating it (mode 0600) when `create` is set.
base::Result<UniqueFd> OpenLockFile(const std::string& path, bool create);
// Takes the exclusive lock of the open file without waiting: true when it is ours, false
// when another open of the file holds it. The lock belongs to the open file, so two opens
// exclude each other even within one process, and it goes when the descriptor closes
// (also when the process dies).
base::Result<bool> TryLock(int fd);

// "TMPDIR" when set, else "/tmp".
std::string SystemTempDir();

}  // namespace palvero::os
