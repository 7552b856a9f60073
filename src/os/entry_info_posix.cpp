/*
 * Thin wrappers over POSIX calls that return failures as base::Error built from errno. For
 * locking, OpenLockFile comes first and TryLock then works on its descriptor; the lock lasts while
 * that open file does, so the caller must keep the UniqueFd.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "os/entry_info.h"

namespace palvero::os {

base::Result<EntryInfo> StatEntry(const std::string& path, bool follow_links) {
  struct stat st;
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Error::FromErrno(follow_links ? "stat" : "lstat", path, errno);
  EntryInfo info;
  // Kinds not tested here, such as a FIFO or a link that was not followed, keep the default
  // kOther.
  if (S_ISREG(st.st_mode)) {
    info.type = EntryType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = EntryType::kDir;
  } else if (S_ISSOCK(st.st_mode)) {
    info.type = EntryType::kSocket;
  }
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first lets the two be
    // told apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first, because closedir may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Error::FromErrno("readdirent", dir, err);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno("remove", path, errno);
  return base::Ok();
}

base::Result<UniqueFd> OpenLockFile(const std::string& path, bool create) {
  // O_NOFOLLOW refuses a link at the path's last part. O_CLOEXEC keeps a program started by exec
  // from inheriting the descriptor, and with it the lock.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  return fd;
}

base::Result<bool> TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    // A signal that interrupts the call is no answer about the lock, so the loop tries again.
    if (errno != EINTR) return base::Error::FromErrno("flock", errno);
  }
}

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace palvero::os
