#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "os/terminal.h"

namespace palvero::os {

namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

// State the signal handler reads; only one secret read runs at a time.
std::mutex g_read_mu;
std::atomic<int> g_term_fd{-1};
struct termios g_saved_term;
std::atomic<bool> g_restore_term{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_fd{-1};

void OnSignal(int sig) {
  int saved_errno = errno;
  if (g_restore_term.exchange(false)) ::tcsetattr(g_term_fd.load(), TCSANOW, &g_saved_term);
  int expected = 0;
  g_signal.compare_exchange_strong(expected, sig);
  char b = 1;
  if (int wake = g_wake_fd.load(); wake >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

bool Isatty(int fd) {
  return ::isatty(fd) == 1;
}

base::Result<std::string> ReadSecretLine(int fd) {
  std::lock_guard<std::mutex> guard(g_read_mu);
  // One wake pipe for the life of the process: a handler running late on another thread may
  // still write to it after we return, so it is never closed (and never reused for a file).
  static int wake[2] = {-1, -1};
  if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake[0] = wake[1] = -1;
    return base::Error::FromErrno("pipe", errno);
  }
  for (char drain[64]; ::read(wake[0], drain, sizeof drain) > 0;) {
  }
  g_wake_fd = wake[1];
  g_signal = 0;

  struct sigaction old_actions[3];
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kCaught) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no restart: the wait below must see the signal
  for (int i = 0; i < 3; ++i) ::sigaction(kCaught[i], &sa, &old_actions[i]);

  bool is_term = ::tcgetattr(fd, &g_saved_term) == 0;
  if (is_term) {
    struct termios quiet = g_saved_term;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_term_fd = fd;
    g_restore_term = true;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) is_term = g_restore_term = false;
  }

  std::string line;
  base::Result<std::string> result = base::Error("read: no input");
  for (;;) {
    if (g_signal.load() != 0) {
      result = base::Error(kErrInterrupted);
      break;
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = base::Error::FromErrno("poll", errno);
      break;
    }
    if (fds[1].revents != 0) continue;  // a signal; handled at the top
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::Error::FromErrno("read", errno);
      break;
    }
    if (n == 0 || c == '\n') {
      result = std::move(line);
      break;
    }
    line.push_back(c);
  }

  if (g_restore_term.exchange(false)) ::tcsetattr(fd, TCSANOW, &g_saved_term);
  for (int i = 0; i < 3; ++i) ::sigaction(kCaught[i], &old_actions[i], nullptr);
  if (int sig = g_signal.exchange(0); sig != 0) {
    // Hand the signal to whoever handled it before us (or to its default action).
    ::raise(sig);
    return base::Error(kErrInterrupted);
  }
  return result;
}

base::Result<PseudoTerminal> OpenPseudoTerminal() {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller.valid()) return base::Error::FromErrno("posix_openpt", errno);
  if (::grantpt(controller.get()) != 0) return base::Error::FromErrno("grantpt", errno);
  if (::unlockpt(controller.get()) != 0) return base::Error::FromErrno("unlockpt", errno);
  char name[128];
  if (const int rc = ::ptsname_r(controller.get(), name, sizeof name); rc != 0) {
    return base::Error::FromErrno("ptsname", rc);
  }
  UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.valid()) return base::Error::FromErrno("open", name, errno);
  return PseudoTerminal{std::move(controller), std::move(terminal)};
}

bool EchoOn(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

}  // namespace palvero::os
