#pragma once

// Opening paths below a folder without ever following a symbolic link or leaving the folder,
// for paths that come from outside (a workspace, a request). Where the kernel resolves a whole
// path that way in one call (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, looked for
// once per process) that is used; otherwise each element is opened in turn with O_NOFOLLOW.
// Both refuse the same paths; only the number of system calls differs.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

// A relative path with an empty, "." or ".." element, or an absolute one.
inline constexpr base::Sentinel kErrNotBeneath("path is not below its folder");
// A folder name of a walk that is empty, "." or "..", or holds a "/".
inline constexpr base::Sentinel kErrInvalidName("invalid directory component");
// A walk met something other than a real folder (a link, a file, a device).
inline constexpr base::Sentinel kErrNotDir("not a directory");
// A file read by name is not a regular file (a link, a folder, a FIFO, a device).
inline constexpr base::Sentinel kErrNotRegular("not a regular file");
// A symbolic link was met on the way (the error also keeps its errno, ELOOP).
inline constexpr base::Sentinel kErrSymlink("symbolic link refused");

enum class OpenAs {
  // Read-only and without blocking, so a FIFO in a file's place cannot hold the caller; check
  // the type with Fstat.
  kFile,
  kDir,
};

// Opens `rel`, a "/"-separated path relative to the open folder `root`. `shown` is the path
// that errors name (normally the folder's path joined with rel): "open shown: ...", with
// kErrSymlink when a link was met; kErrNotBeneath for a path that could leave the folder.
base::Result<UniqueFd> OpenBeneath(int root, std::string_view rel, OpenAs as,
                                   const std::string& shown);

// A folder reached by WalkDirs: open, and its path.
struct OpenedDir {
  UniqueFd fd;
  std::string path;
};

// Opens the folder root/names[0]/names[1]/... one name at a time: the root and every name
// must be a real folder, never a link. With `create`, missing folders are made with `mode`
// (as the umask leaves it); a folder made for an earlier name stays when a later one fails.
// Errors: kErrInvalidName ("invalid directory component"); kErrNotDir with the text
// "\"path\" is not a directory"; "lstat path: ...", "mkdir path: ...", "open path: ..." with
// the path of the element that failed (IsNotExist for a missing one).
base::Result<OpenedDir> WalkDirs(const std::string& root, std::span<const std::string_view> names,
                                 bool create, mode_t mode = 0755);

// The content of the regular file at `rel` below the open folder `dir` (the folder part
// opened as OpenBeneath does), at most `max` bytes. The entry is looked at before it is
// opened, so a FIFO or a device is refused without being opened. Errors: "lstat shown: ..."
// (IsNotExist when missing), kErrNotRegular, "open shown: ...", "read shown: ...".
base::Result<std::string> ReadRegularFileAt(int dir, std::string_view rel, const std::string& shown,
                                            size_t max = static_cast<size_t>(-1));
// Opens the regular file at `rel` below `dir` for reading, refusing anything else with
// kErrNotRegular (a link without following it, a FIFO without blocking on it).
base::Result<UniqueFd> OpenRegularAt(int dir, std::string_view rel, const std::string& shown);
// Opens the regular file at a path of our own for reading, never blocking on a FIFO or
// device in its place: such an entry fails with kErrNotRegular once open. A link is
// followed only with `follow_link` (otherwise "open path: ..." with ELOOP).
base::Result<UniqueFd> OpenRegular(const std::string& path, bool follow_link);

}  // namespace palvero::os
