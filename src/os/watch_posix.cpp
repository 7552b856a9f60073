#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/watch.h"

namespace palvero::os {

namespace {

// Everything that changes what a folder holds or what its entries contain; access and open
// are left out, so readers of the folder cause no notice.
constexpr uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

base::Result<FolderWatch> FolderWatch::Open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno("inotify_init1", errno);
  return FolderWatch(UniqueFd(fd));
}

base::Result<int> FolderWatch::Add(const std::string& folder) {
  const int id = ::inotify_add_watch(fd_.get(), folder.c_str(), kChangeMask);
  if (id < 0) return base::Error::FromErrno("inotify_add_watch", folder, errno);
  return id;
}

void FolderWatch::Remove(int id) {
  (void)::inotify_rm_watch(fd_.get(), id);
}

base::Result<FolderWatch::Changes> FolderWatch::Take() {
  Changes changes;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return base::Error::FromErrno("read inotify", errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      const char* name = buf + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        changes.lost = true;
        continue;
      }
      // IN_IGNORED: the watch ended with its folder; that folder changed all the same.
      changes.notices.push_back({event.wd, event.len > 0
                                               ? std::string(name, ::strnlen(name, event.len))
                                               : std::string()});
      if (std::find(changes.ids.begin(), changes.ids.end(), event.wd) == changes.ids.end()) {
        changes.ids.push_back(event.wd);
      }
    }
  }
  return changes;
}

}  // namespace palvero::os
