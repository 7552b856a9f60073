#pragma once

// The store's own rules over the OS layer's disk access below the workspace folders: folder
// walks that never follow a link, and the reads of record files that refuse links, pipes and
// devices, with the store's unsafe-path errors.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/open_beneath.h"

namespace palvero::store {

// Walks the folders `names` below root without following links, creating missing ones (mode
// 0755), and returns the innermost path (root for no names, without looking at the disk). A
// bad name fails with kErrUnsafePath in "%w: invalid directory component"; an entry that is
// not a real folder with kErrUnsafePath in "%w: %q is not a directory".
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
// The walk of ensureSafeDir (create) or existingSafeDir, keeping the innermost folder open
// for what is read or written in it next; for no names the root itself is opened.
base::Result<os::OpenedDir> OpenSafeDir(const std::string& root,
                                        std::span<const std::string_view> names, bool create);
base::Result<os::OpenedDir> OpenSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names, bool create);

// os::WalkDirs with the store's errors: a name that is empty, ".", ".." or holds a "/" fails
// with kErrUnsafePath in "%w: invalid directory component", an entry that is not a real folder
// with kErrUnsafePath in "%w: %q is not a directory". Unlike ensureSafeDir it takes any other
// name as it is (shared-file folders may hold a ':').
base::Result<os::OpenedDir> WalkSafeDirs(const std::string& root,
                                         std::span<const std::string_view> names, bool create);
// The folder `name` of the open folder `dir`, never through a link; `shown` is its path. A
// link or anything else that is not a real folder fails as WalkSafeDirs does.
base::Result<os::UniqueFd> OpenSafeChild(int dir, const std::string& name,
                                         const std::string& shown);

// The regular file `name` of the open folder `dir` for reading, never through a link in its
// place nor blocking on a FIFO; anything but a regular file fails with kErrUnsafePath in
// "%w: %q is not a regular file" (the quoted text is `shown`).
base::Result<os::UniqueFd> OpenRegularFileAt(int dir, const std::string& name,
                                             const std::string& shown);
// The bytes of the regular file `name` of the open folder `dir`, never through a link in its
// place and without blocking on a FIFO (os::ReadRegularFileAt). A missing file gives the
// not-exist error; anything but a regular file gives kErrUnsafePath wrapped by `not_regular`
// ("%w: ...").
base::Result<std::string> ReadRegularFileAt(int dir, const std::string& name,
                                            const std::string& shown, std::string_view not_regular);
// The same for a file named by its path, in a folder that the safe walks reached.
base::Result<std::string> ReadRegularFile(const std::string& path, std::string_view not_regular);
// The bytes of a message file, which must be a regular file (a link is followed only when
// follow is set); never blocks on a pipe.
base::Result<std::string> ReadMessageFile(const std::string& path, bool follow);

}  // namespace palvero::store
