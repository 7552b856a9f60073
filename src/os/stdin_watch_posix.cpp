/*
 * Runs a thread that polls the input beside a wake pipe, so the destructor can end a wait that has
 * no timeout. Start makes the pipe before the thread that polls it, and Loop hands over pieces
 * until the input ends or the pipe turns readable.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/stdin_watch.h"

namespace palvero::os {

InputReader::InputReader(int fd, OnData on_data, std::function<void()> on_end, size_t chunk)
    : fd_(fd), on_data_(std::move(on_data)), on_end_(std::move(on_end)), chunk_(chunk) {}

InputReader::~InputReader() {
  if (thread_.joinable()) {
    (void)WriteAll(wake_.write.get(), "x");
    thread_.join();
  }
}

base::Result<> InputReader::Start() {
  wake_ = TRY(Pipe());
  thread_ = std::thread([this] { Loop(); });
  return base::Ok();
}

void InputReader::Loop() {
  // At least one byte, since a read of zero bytes returns 0 and would pass for the end of input.
  std::vector<char> buf(chunk_ > 0 ? chunk_ : 1);
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the input, so a stop wins over waiting data and skips on_end_.
    if (fds[1].revents != 0) return;  // asked to go
    if ((fds[0].revents & POLLNVAL) != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      if (on_data_) on_data_(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (on_end_) on_end_();
}

StdinWatcher::StdinWatcher(std::function<void()> on_end, int fd)
    : reader_(fd, nullptr, std::move(on_end), 4096) {}

}  // namespace palvero::os
