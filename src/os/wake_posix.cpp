/*
 * Lets another thread end a wait on a descriptor by way of a pipe. Wake writes a byte that nothing
 * here reads back, so the pipe stays readable and later waits end at once. ReadableAmong works
 * without a waker: one poll, bounded by its timeout.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/stream.h"
#include "os/wake.h"

namespace palvero::os {

base::Result<Waker> Waker::Make() {
  Waker waker;
  waker.pipe_ = TRY(Pipe());
  // A full pipe is raised already; the write that finds it full has nothing left to do.
  TRY(SetNonBlocking(waker.pipe_.write.get(), true));
  return waker;
}

void Waker::Wake() {
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipe_.write.get(), &b, 1);
}

base::Result<Readiness> WaitReadable(int fd, const Waker& waker) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.pipe_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("poll", errno);
    }
    if (fds[1].revents != 0) return Readiness::kWoken;
    // Any event counts, POLLNVAL too, so the caller's next read reports the error.
    if (fds[0].revents != 0) return Readiness::kReadable;
  }
}

base::Result<std::vector<size_t>> ReadableAmong(std::span<const int> fds,
                                                std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  // Negative descriptors keep their slot, and poll leaves their revents at 0, so positions still
  // match fds: input on 7 in {5, -1, 7} gives 2.
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::vector<size_t> ready;
  if (::poll(polled.data(), polled.size(), static_cast<int>(timeout.count())) < 0) {
    if (errno == EINTR) return ready;
    return base::Error::FromErrno("poll", errno);
  }
  for (size_t i = 0; i < polled.size(); ++i) {
    if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready.push_back(i);
  }
  return ready;
}

}  // namespace palvero::os
