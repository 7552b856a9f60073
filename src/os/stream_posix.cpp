/*
 * Copies descriptors, tells streams from other files, and reads or changes the blocking mode.
 * Failed system calls come back as errors made from errno, except in IsStream, where a failed
 * fstat just gives false. WriteAllWaiting tries the write first and polls only when the descriptor
 * is full.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/stream.h"

namespace palvero::os {

base::Result<UniqueFd> Dup(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::Error::FromErrno("dup", errno);
  return UniqueFd(copy);
}

bool IsStream(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

base::Result<bool> NonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Error::FromErrno("fcntl", errno);
  return (flags & O_NONBLOCK) != 0;
}

base::Result<> SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Error::FromErrno("fcntl", errno);
  // The other status flags are kept, and F_SETFL is skipped when the mode is already right.
  const int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) {
    return base::Error::FromErrno("fcntl", errno);
  }
  return base::Ok();
}

base::Result<> WriteAllWaiting(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      // A write may take only part: with 10 bytes left and 4 taken, the last 6 remain.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Error::FromErrno("write", errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Error::FromErrno("poll", errno);
  }
  return base::Ok();
}

}  // namespace palvero::os
