#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "os/file_info_posix.h"
#include "os/open_beneath_internal.h"

namespace palvero::os {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The kernel gives up a resolution that raced with a rename; it is tried again this often
// before the element walk takes over.
constexpr int kKernelAttempts = 4;

int FlagsFor(OpenAs as) {
  return as == OpenAs::kDir ? kDirFlags : kFileFlags;
}

int OpenAt2(int dir, const char* path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

bool DetectKernel() {
  const int fd = OpenAt2(AT_FDCWD, ".", kDirFlags);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Missing (ENOSYS), filtered (EPERM) or not taking these fields: use the walk. Any other
  // failure is about the working folder, not the call.
  return errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG;
}

base::Error OpenError(const std::string& shown, int err) {
  base::Error e = base::Error::FromErrno("open", shown, err);
  if (err == ELOOP) return std::move(e).WithSentinel(kErrSymlink);
  return e;
}

// The elements of a relative path; false when one could leave the folder.
bool SplitBeneath(std::string_view rel, std::vector<std::string>& out) {
  if (rel.empty()) return false;
  out = base::Split(rel, "/");
  for (const std::string& element : out) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

base::Result<UniqueFd> WalkOpen(int root, const std::vector<std::string>& elements, OpenAs as,
                                const std::string& shown) {
  UniqueFd current;
  int at = root;
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    const int flags = last ? FlagsFor(as) : kDirFlags;
    UniqueFd next(::openat(at, elements[i].c_str(), flags));
    if (!next.valid()) {
      int err = errno;
      // A folder open names a link in its place "not a directory"; it is a link all the same.
      struct stat st;
      if (err == ENOTDIR && (flags & O_DIRECTORY) != 0 &&
          ::fstatat(at, elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return OpenError(shown, err);
    }
    current = std::move(next);
    at = current.get();
  }
  return current;
}

base::Result<UniqueFd> KernelOpen(int root, std::string_view rel,
                                  const std::vector<std::string>& elements, OpenAs as,
                                  const std::string& shown) {
  const std::string path(rel);
  int err = 0;
  for (int attempt = 0; attempt < kKernelAttempts; ++attempt) {
    const int fd = OpenAt2(root, path.c_str(), FlagsFor(as));
    if (fd >= 0) return UniqueFd(fd);
    err = errno;
    // "Not a directory" may stand for a link where a folder was wanted; the walk tells which.
    if (err == ENOTDIR) return WalkOpen(root, elements, as, shown);
    if (err != EAGAIN && err != EINTR) return OpenError(shown, err);
  }
  return WalkOpen(root, elements, as, shown);
}

// True when name may be one folder name of a walk.
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

base::Error NotDir(const std::string& path) {
  return base::Errorf("%q is not a directory", path).WithSentinel(kErrNotDir);
}

// The walk of WalkDirs, one name at a time, as described there.
base::Result<OpenedDir> WalkNames(const std::string& root, std::span<const std::string_view> names,
                                  bool create, mode_t mode) {
  OpenedDir dir{UniqueFd(::open(root.c_str(), kDirFlags)), root};
  if (!dir.fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return NotDir(root);
    return base::Error::FromErrno("open", root, errno);
  }
  for (std::string_view view : names) {
    if (!ValidName(view)) return base::Error(kErrInvalidName);
    const std::string name(view);
    const std::string next = base::JoinPath(dir.path, name);
    struct stat st;
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return base::Error::FromErrno("lstat", next, err);
      if (::mkdirat(dir.fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return base::Error::FromErrno("mkdir", next, errno);
      }
      if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Error::FromErrno("lstat", next, errno);
      }
    }
    if (!S_ISDIR(st.st_mode)) return NotDir(next);
    // Continue from the folder itself, so a swap for a link after the look is refused too.
    UniqueFd child(::openat(dir.fd.get(), name.c_str(), kDirFlags));
    if (!child.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) return NotDir(next);
      return base::Error::FromErrno("open", next, errno);
    }
    dir.fd = std::move(child);
    dir.path = next;
  }
  return dir;
}

// The open file when it is a regular one, blocking again as files normally do.
base::Result<UniqueFd> KeepIfRegular(UniqueFd fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("fstat", shown, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(kErrNotRegular);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool KernelOpensBeneath() {
  static const bool has = DetectKernel();
  return has;
}

base::Result<UniqueFd> OpenBeneathBy(BeneathMethod method, int root, std::string_view rel,
                                     OpenAs as, const std::string& shown) {
  std::vector<std::string> elements;
  if (!SplitBeneath(rel, elements)) return base::Errorf("%w: %q", base::Error(kErrNotBeneath), rel);
  if (method == BeneathMethod::kKernel) return KernelOpen(root, rel, elements, as, shown);
  return WalkOpen(root, elements, as, shown);
}

base::Result<UniqueFd> OpenBeneath(int root, std::string_view rel, OpenAs as,
                                   const std::string& shown) {
  return OpenBeneathBy(KernelOpensBeneath() ? BeneathMethod::kKernel : BeneathMethod::kWalk, root,
                       rel, as, shown);
}

base::Result<OpenedDir> WalkDirs(const std::string& root, std::span<const std::string_view> names,
                                 bool create, mode_t mode) {
  if (KernelOpensBeneath() && !names.empty()) {
    // Folders that are all there and real open in two calls; anything else takes the walk,
    // which creates what is missing and names the element that failed.
    std::vector<std::string> parts;
    bool valid = true;
    for (std::string_view name : names) {
      valid = valid && ValidName(name);
      parts.emplace_back(name);
    }
    if (valid) {
      UniqueFd top(::open(root.c_str(), kDirFlags));
      if (top.valid()) {
        const std::string rel = base::Join(parts, "/");
        const int fd = OpenAt2(top.get(), rel.c_str(), kDirFlags);
        if (fd >= 0) return OpenedDir{UniqueFd(fd), base::JoinPath(root, rel)};
      }
    }
  }
  return WalkNames(root, names, create, mode);
}

base::Result<UniqueFd> OpenRegularAt(int dir, std::string_view rel, const std::string& shown) {
  std::vector<std::string> elements;
  if (!SplitBeneath(rel, elements)) return base::Errorf("%w: %q", base::Error(kErrNotBeneath), rel);
  UniqueFd parent;
  int at = dir;
  if (elements.size() > 1) {
    const size_t slash = rel.rfind('/');
    parent = TRY(OpenBeneath(dir, rel.substr(0, slash), OpenAs::kDir, shown));
    at = parent.get();
  }
  const std::string& leaf = elements.back();
  struct stat st;
  if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Error::FromErrno("lstat", shown, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Error(kErrNotRegular);
  UniqueFd fd(::openat(at, leaf.c_str(), kFileFlags));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Error(kErrNotRegular);
    return base::Error::FromErrno("open", shown, errno);
  }
  // Swapped between the look and the open.
  return KeepIfRegular(std::move(fd), shown);
}

base::Result<UniqueFd> OpenRegular(const std::string& path, bool follow_link) {
  UniqueFd fd = TRY(OpenReadNonBlocking(path, follow_link));
  return KeepIfRegular(std::move(fd), path);
}

base::Result<std::string> ReadRegularFileAt(int dir, std::string_view rel, const std::string& shown,
                                            size_t max) {
  UniqueFd fd = TRY(OpenRegularAt(dir, rel, shown));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("fstat", shown, errno);
  // Room for the whole file and one byte more, so that one read usually sees the end too.
  std::string out;
  size_t want = std::min(max, static_cast<size_t>(st.st_size) + 1);
  while (out.size() < max) {
    const size_t had = out.size();
    want = std::min(want, max - had);
    out.resize(had + want);
    auto n = ReadSome(fd.get(), out.data() + had, want, shown);
    if (!n) return n.error();
    out.resize(had + *n);
    if (*n < want) break;  // a short read of a regular file is its end
    want = 65536;          // the file grew while it was read
  }
  return out;
}

}  // namespace palvero::os
