#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/writeback.h"

namespace palvero::os {

base::Result<> Fdatasync(int fd, const std::string& shown) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return base::Error::FromErrno("fdatasync", shown, errno);
  }
  return base::Ok();
}

base::Result<> StartWriteback(int fd, int64_t offset, const std::string& shown) {
  while (::sync_file_range(fd, static_cast<off64_t>(offset), 0, SYNC_FILE_RANGE_WRITE) != 0) {
    // Only the head start is lost: the flush that follows still writes everything.
    if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE) break;
    if (errno != EINTR) return base::Error::FromErrno("sync_file_range", shown, errno);
  }
  return base::Ok();
}

}  // namespace palvero::os
