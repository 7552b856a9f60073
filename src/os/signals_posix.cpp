/*
 * Turns the first shutdown signal into a stop request and the second into an immediate exit, and
 * holds back SIGPIPE per thread. The handler touches only atomics and writes one byte to a pipe,
 * since requesting a stop is not async-signal-safe; a watcher thread reads the byte and makes the
 * request. A handler receives no context, so its state is global and only one object may be
 * installed at a time.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/signals.h"

namespace palvero::os {

namespace {

constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kWakeSignal = 'S';
constexpr char kWakeQuit = 'Q';

std::atomic<bool> g_installed{false};
std::atomic<int> g_count{0};
std::atomic<int> g_first{0};
std::atomic<int> g_pipe_write{-1};
struct sigaction g_old[3];

void OnShutdownSignal(int sig) {
  // fetch_add returns the count before this signal: 0 for the first, which goes on, and 1 for the
  // second, which exits.
  if (g_count.fetch_add(1) > 0) ::_exit(128 + sig);
  g_first.store(sig);
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    // The handler can interrupt code between a failed call and its look at errno, so write must
    // not leave its own value there.
    int saved_errno = errno;
    char b = kWakeSignal;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    errno = saved_errno;
  }
}

}  // namespace

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Install() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return base::Error("shutdown signals are already being caught");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    g_installed = false;
    return base::Error::FromErrno("pipe", err);
  }
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals());
  s->pipe_read_ = fds[0];
  // Reset before the handlers go in: a count left from an earlier object would make the first
  // signal exit the process.
  g_count = 0;
  g_first = 0;
  g_pipe_write = fds[1];

  struct sigaction sa = {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kShutdownSignals[i], &sa, &g_old[i]);

  // The copy shares its stop state with stop_, so the watcher needs no pointer to the object.
  std::stop_source stop = s->stop_;
  int read_fd = s->pipe_read_;
  s->watcher_ = std::jthread([stop, read_fd]() mutable {
    for (;;) {
      char b;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kWakeQuit) return;
      if (b == kWakeSignal) stop.request_stop();
    }
  });
  return s;
}

ShutdownSignals::~ShutdownSignals() {
  // The order matters: restore the handlers, withdraw the descriptor, wake the watcher with the
  // quit byte, and join it before closing the pipe it reads. g_installed is released last, so that
  // a new Install cannot overlap this teardown.
  for (int i = 0; i < 3; ++i) ::sigaction(kShutdownSignals[i], &g_old[i], nullptr);
  int fd = g_pipe_write.exchange(-1);
  if (fd >= 0) {
    char b = kWakeQuit;
    while (::write(fd, &b, 1) < 0 && errno == EINTR) {
    }
  }
  if (watcher_.joinable()) watcher_.join();
  if (fd >= 0) ::close(fd);
  ::close(pipe_read_);
  g_installed = false;
}

int ShutdownSignals::signal() const {
  return g_first.load();
}

BrokenPipeGuard::BrokenPipeGuard() {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

BrokenPipeGuard::~BrokenPipeGuard() {
  // The caller had SIGPIPE blocked already, so both the mask and any pending signal are left to
  // it.
  if (was_blocked_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Unblocking with one pending would deliver it now and end the process.
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace palvero::os
