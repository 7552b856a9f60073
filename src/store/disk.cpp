/*
 * Walks lists of folder names below a root and opens or reads what lies there, reporting refusals
 * as the store's unsafe-path error. The path-returning and handle-returning walks meet in
 * WalkStoreDirs, which screens names by the store's own rule and leaves the rest to WalkSafeDirs
 * and the OS layer. A caller can keep the innermost folder open and pass its descriptor to the
 * child and file functions, so later steps don't resolve the path again. Errors outside the
 * translated kinds pass through unchanged.
 */
#include "store/disk.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/path.h"
#include "os/file.h"
#include "store/errors.h"

namespace palvero::store {
namespace {

// A name the OS layer's walk takes but the store refuses: a "\" or a drive prefix, which would
// name another place on a system that reads them so.
bool ForeignName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return true;
  // The size test keeps name[1] in range. "C:x" and "a:b" are refused, while "ab:c" passes because
  // its colon is not the second character.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

base::Error InvalidComponent() {
  return base::Errorf("%w: invalid directory component", base::Error(kErrUnsafePath));
}

// The OS layer's refusals of a walk as the store's unsafe path; other errors as they are.
base::Error WalkError(base::Error err) {
  if (base::Is(err, os::kErrInvalidName)) return InvalidComponent();
  if (base::Is(err, os::kErrNotDir)) {
    return base::Errorf("%w: %s", base::Error(kErrUnsafePath), err.message());
  }
  // A missing folder leaves here untouched, so callers can still test it with base::IsNotExist.
  return err;
}

base::Result<os::OpenedDir> WalkStoreDirs(const std::string& root,
                                          std::span<const std::string_view> names, bool create) {
  // The names before a refused one are walked (and made) first, as a walk one name at a time
  // would have done.
  const auto foreign = std::find_if(names.begin(), names.end(), ForeignName);
  const auto walked = names.first(static_cast<size_t>(foreign - names.begin()));
  // For {"made", "C:x"} only "made" is walked here. An error in that walk returns first, so it
  // wins over the refusal of the later name.
  os::OpenedDir dir = TRY(WalkSafeDirs(root, walked, create));
  if (foreign != names.end()) return InvalidComponent();
  return dir;
}

base::Result<std::string> SafeDirPath(const std::string& root,
                                      std::span<const std::string_view> names, bool create) {
  if (names.empty()) return root;
  return TRY(WalkStoreDirs(root, names, create)).path;
}

// The span points into the list's own array, which lives only as long as the caller's call
// expression. Pass it down the call, never store it.
std::span<const std::string_view> SpanOf(std::initializer_list<std::string_view> names) {
  return {names.begin(), names.size()};
}

}  // namespace

base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::span<const std::string_view> names) {
  return SafeDirPath(root, names, true);
}
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names) {
  return SafeDirPath(root, SpanOf(names), true);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::span<const std::string_view> names) {
  return SafeDirPath(root, names, false);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::initializer_list<std::string_view> names) {
  return SafeDirPath(root, SpanOf(names), false);
}

base::Result<os::OpenedDir> OpenSafeDir(const std::string& root,
                                        std::span<const std::string_view> names, bool create) {
  return WalkStoreDirs(root, names, create);
}
base::Result<os::OpenedDir> OpenSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names,
                                        bool create) {
  return WalkStoreDirs(root, SpanOf(names), create);
}

base::Result<os::OpenedDir> WalkSafeDirs(const std::string& root,
                                         std::span<const std::string_view> names, bool create) {
  auto dir = os::WalkDirs(root, names, create, 0755);
  if (!dir) return WalkError(std::move(dir).error());
  return std::move(*dir);
}

base::Result<os::UniqueFd> OpenSafeChild(int dir, const std::string& name,
                                         const std::string& shown) {
  // The name must be a single component, as ".." or "dir/.." would climb out of the open folder.
  // This runs before the disk is touched.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return InvalidComponent();
  }
  auto fd = os::OpenBeneath(dir, name, os::OpenAs::kDir, shown);
  if (!fd) {
    // A no-follow open reports a link as ELOOP and another non-folder as ENOTDIR; both become one
    // message, while a missing entry stays a not-exist error.
    if (base::IsErrno(fd.error(), ELOOP) || base::IsErrno(fd.error(), ENOTDIR)) {
      return base::Errorf("%w: %q is not a directory", base::Error(kErrUnsafePath), shown);
    }
    return fd.error();
  }
  return std::move(*fd);
}

base::Result<os::UniqueFd> OpenRegularFileAt(int dir, const std::string& name,
                                             const std::string& shown) {
  auto fd = os::OpenRegularAt(dir, name, shown);
  if (!fd && base::Is(fd.error(), os::kErrNotRegular)) {
    return base::Errorf("%w: %q is not a regular file", base::Error(kErrUnsafePath), shown);
  }
  return fd;
}

base::Result<std::string> ReadRegularFileAt(int dir, const std::string& name,
                                            const std::string& shown,
                                            std::string_view not_regular) {
  auto data = os::ReadRegularFileAt(dir, name, shown);
  if (!data && base::Is(data.error(), os::kErrNotRegular)) {
    // The caller's text is itself the format string and gets one argument, so it needs a single %w
    // and no other verb.
    return base::Errorf(not_regular, base::Error(kErrUnsafePath));
  }
  return data;
}

base::Result<std::string> ReadRegularFile(const std::string& path, std::string_view not_regular) {
  // The parent folder is opened first and the file read relative to it, so a missing parent
  // already fails here with the not-exist error.
  const os::UniqueFd dir = TRY(os::OpenDirNoFollow(base::DirName(path)));
  return ReadRegularFileAt(dir.get(), base::BaseName(path), path, not_regular);
}

base::Result<std::string> ReadMessageFile(const std::string& path, bool follow) {
  // Never blocks on a pipe put where a message should be.
  auto fd = os::OpenRegular(path, follow);
  if (!fd) {
    if (base::Is(fd.error(), os::kErrNotRegular)) {
      return base::Errorf("%w: %q is not a regular file", base::Error(kErrUnsafePath), path);
    }
    // Without follow, a link ends here with its ELOOP unchanged, unlike the record reads, which
    // report a link as an unsafe path.
    return fd.error();
  }
  return os::ReadAtMost(fd->get(), std::numeric_limits<size_t>::max(), path);
}

}  // namespace palvero::store
