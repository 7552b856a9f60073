#include <sys/file.h>

#include <cerrno>

#include "os/file_lock.h"

namespace palvero::os {

base::Result<bool> TryLockFile(int fd) {
  // Not fcntl's F_SETLK: its locks belong to the process, so a second open in the same
  // process would get the lock too, and any close of the file would drop it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return base::Error::FromErrno("flock", errno);
  }
  return true;
}

base::Result<> LockFileShared(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return base::Error::FromErrno("flock", errno);
  }
  return base::Ok();
}

void UnlockFile(int fd) {
  (void)::flock(fd, LOCK_UN);
}

}  // namespace palvero::os
