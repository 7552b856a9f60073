#pragma once

// Folder listings. Every listing has one error policy: a failure to read the folder is an
// error, never a shorter listing, and an entry removed while the folder is read is left out.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

struct DirEntry {
  std::string name;
  // The entry itself (a link is kSymlink), from the listing where the file system gives it,
  // else from a look at the entry. Never kUnknown.
  FileType type = FileType::kUnknown;
};

// The entries of the folder except "." and "..", sorted by name. Errors: "open path: ...",
// "readdirent path: ..." and, for an entry whose type the listing did not give,
// "lstat path/name: ...".
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);
// The same for an open folder, which stays open; `shown` is its path.
base::Result<std::vector<DirEntry>> ListDirAt(int dir, const std::string& shown);

// The sorted names of the entries of `type` whose names end with `suffix` (and are longer).
std::vector<std::string> NamesOf(const std::vector<DirEntry>& entries, FileType type,
                                 std::string_view suffix = {});

}  // namespace palvero::os
