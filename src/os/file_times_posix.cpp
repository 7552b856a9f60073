/*
 * Stamps a path through one utimensat call, whose null times argument means now for both times.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "os/file_times.h"

namespace palvero::os {

base::Result<> SetTimesNow(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Error::FromErrno("utimes", path, errno);
  }
  return base::Ok();
}

}  // namespace palvero::os
