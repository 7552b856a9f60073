#pragma once

// The store's own disk access below the workspace folders: folder walks that never follow a
// link, folder listings and the reads of record files that refuse links, pipes and devices.

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace palvero::store {

// Walks the folders `names` below root without following links, creating missing ones (mode
// 0755), and returns the innermost path (root for no names). A bad name fails with
// kErrUnsafePath in "%w: invalid directory component"; an entry that is not a real folder
// with kErrUnsafePath in "%w: %q is not a directory".
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::span<const std::string_view> names);
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names);
// The same walk without creating anything: a missing entry gives the file system's
// not-exist error unchanged (base::IsNotExist).
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::span<const std::string_view> names);
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::initializer_list<std::string_view> names);

// The names of a folder's entries with what lstat says of each.
base::Result<std::vector<std::pair<std::string, struct stat>>> readEntries(const std::string& path);

struct DirEntry {
  std::string name;
  mode_t mode = 0;  // as lstat gives it
};
// The entries of a folder, each examined without following a link.
base::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path);
// The mode of an entry, not following a link; a missing one gives the not-exist error.
base::Result<mode_t> LstatMode(const std::string& path);

// The bytes of a regular file, read without following a link in its place and without
// blocking on a FIFO. A missing file gives the not-exist error; anything but a regular file
// gives kErrUnsafePath wrapped by `not_regular` ("%w: ...").
base::Result<std::string> ReadRegularFile(const std::string& path, std::string_view not_regular);
// The bytes of a message file, which must be a regular file (a link is followed only when
// follow is set); never blocks on a pipe.
base::Result<std::string> ReadMessageFile(const std::string& path, bool follow);

}  // namespace palvero::store
