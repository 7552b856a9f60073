#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "os/stdin_watch.h"

namespace palvero::os {

StdinWatcher::StdinWatcher(std::function<void()> on_end, int fd)
    : on_end_(std::move(on_end)), fd_(fd) {}

StdinWatcher::~StdinWatcher() {
  if (thread_.joinable()) {
    (void)WriteAll(wake_.write.get(), "x");
    thread_.join();
  }
}

base::Result<> StdinWatcher::Start() {
  wake_ = TRY(Pipe());
  thread_ = std::thread([this] { Loop(); });
  return base::Ok();
}

void StdinWatcher::Loop() {
  char buf[4096];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // asked to go
    if ((fds[0].revents & POLLNVAL) != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  on_end_();
}

}  // namespace palvero::os
