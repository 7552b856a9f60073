#include "store/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/path.h"
#include "os/file.h"
#include "store/errors.h"

namespace palvero::store {
namespace {

// An open folder, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One folder name of a walk: no separators, no "." or "..", no drive prefix.
bool ValidComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

base::Result<std::string> WalkSafeDir(const std::string& root,
                                      std::span<const std::string_view> names, bool create) {
  if (names.empty()) return root;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Errorf("%w: %q is not a directory", base::Error(kErrUnsafePath), root);
    }
    return base::Error::FromErrno("open", root, errno);
  }
  std::string current = root;
  for (std::string_view name : names) {
    if (!ValidComponent(name)) {
      return base::Errorf("%w: invalid directory component", base::Error(kErrUnsafePath));
    }
    const std::string next = base::JoinPath(current, name);
    const std::string entry(name);
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return base::Error::FromErrno("lstat", next, err);
      if (::mkdirat(dir.get(), entry.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Error::FromErrno("mkdir", next, errno);
      }
      if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Error::FromErrno("lstat", next, errno);
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Errorf("%w: %q is not a directory", base::Error(kErrUnsafePath), next);
    }
    // Continue from the folder itself, so a swap for a link after the look is refused too.
    Fd child(::openat(dir.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Errorf("%w: %q is not a directory", base::Error(kErrUnsafePath), next);
      }
      return base::Error::FromErrno("open", next, errno);
    }
    dir = std::move(child);
    current = next;
  }
  return current;
}

}  // namespace

base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::span<const std::string_view> names) {
  return WalkSafeDir(root, names, true);
}
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names) {
  return WalkSafeDir(root, std::span<const std::string_view>(names.begin(), names.size()), true);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::span<const std::string_view> names) {
  return WalkSafeDir(root, names, false);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::initializer_list<std::string_view> names) {
  return WalkSafeDir(root, std::span<const std::string_view>(names.begin(), names.size()), false);
}

base::Result<std::vector<std::pair<std::string, struct stat>>> readEntries(
    const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", path, errno);
  std::vector<std::pair<std::string, struct stat>> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::Error::FromErrno("readdirent", path, err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      const int err = errno;
      ::closedir(d);
      return base::Error::FromErrno("lstat", base::JoinPath(path, name), err);
    }
    out.emplace_back(std::string(name), st);
  }
  return out;
}

base::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", path, errno);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::Error::FromErrno("readdirent", path, err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      const int err = errno;
      ::closedir(d);
      return base::Error::FromErrno("lstat", base::JoinPath(path, name), err);
    }
    out.push_back({std::string(name), st.st_mode});
  }
  return out;
}

base::Result<std::string> ReadMessageFile(const std::string& path, bool follow) {
  // Never blocks on a pipe put where a message should be; the mode is checked below.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  os::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("%w: %q is not a regular file", base::Error(kErrUnsafePath), path);
  }
  return os::ReadAtMost(fd.get(), std::numeric_limits<size_t>::max(), path);
}

base::Result<mode_t> LstatMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat", path, errno);
  return st.st_mode;
}

base::Result<std::string> ReadRegularFile(const std::string& path, std::string_view not_regular) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf(not_regular, base::Error(kErrUnsafePath));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Errorf(not_regular, base::Error(kErrUnsafePath));
    return base::Error::FromErrno("open", path, errno);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf(not_regular, base::Error(kErrUnsafePath));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Error::FromErrno("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace palvero::store
