/*
 * Puts Linux calls for processes, limits, files and memory behind small functions for tests.
 * ForkedChild forks in its constructor; Wait reaps the copy once and keeps the exit code in code_,
 * and Signal and the destructor act only while code_ is below zero. FileSizeLimit likewise saves
 * in its constructor what its destructor puts back.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testing/system.h"

namespace palvero::testing {

ForkedChild::ForkedChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, which in the copy would repeat work belonging to
  // the parent. A failed fork leaves pid_ at -1, and Wait then gives -1.
  if (pid == 0) ::_exit(body());
  pid_ = pid;
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0 && code_ < 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
}

void ForkedChild::Signal(int sig) {
  // Once the copy is reaped, its ID may belong to another process, so nothing is sent.
  if (pid_ > 0 && code_ < 0) ::kill(pid_, sig);
}

int ForkedChild::Wait() {
  // waitpid can collect a child only once; later calls give the stored code.
  if (pid_ <= 0 || code_ >= 0) return code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) {
    status_.signal = WTERMSIG(status);
  } else {
    status_.code = WEXITSTATUS(status);
  }
  // For a copy ended by SIGKILL, signal 9, this is 128 + 9 = 137.
  code_ = status_.ShellCode();
  return code_;
}

int RunInChild(const std::function<int()>& body) {
  return ForkedChild(body).Wait();
}

int DeadPid() {
  ForkedChild child([] { return 0; });
  child.Wait();
  return child.pid();
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  // "pid (comm) S ...": the state follows the last parenthesis, since the name may hold any.
  auto stat = os::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  // The state letter is two past the parenthesis: in "7 (sh) S 1" the parenthesis is at index 5
  // and the letter at 7.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void LimitFileSize(size_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Lowering the hard limit too is final for a process without privileges, hence its use in a
  // forked copy.
  struct rlimit lim = {bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::FileSizeLimit(size_t bytes) {
  struct rlimit lim = {};
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) return;
  old_soft_ = lim.rlim_cur;
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  signal_set_ = old_handler_ != SIG_ERR;
  // setrlimit refuses a soft limit above the hard one, so a larger request settles at the hard
  // limit.
  lim.rlim_cur = std::min<rlim_t>(bytes, lim.rlim_max);
  set_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit lim = {};
  if (set_ && ::getrlimit(RLIMIT_FSIZE, &lim) == 0) {
    lim.rlim_cur = static_cast<rlim_t>(old_soft_);
    (void)::setrlimit(RLIMIT_FSIZE, &lim);
  }
  if (signal_set_) ::signal(SIGXFSZ, old_handler_);
}

void SetUmask(unsigned mask) {
  ::umask(static_cast<mode_t>(mask));
}

void RaiseOpenFileLimit() {
  struct rlimit lim = {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

os::UniqueFd BindUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero byte: of its 108 bytes on Linux, a path may fill 107.
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {};
  }
  return fd;
}

bool MakeNullDevice(const std::string& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
}

bool MakeSparseFile(const std::string& path, int64_t size, unsigned mode) {
  os::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  // Growing an empty file with ftruncate leaves a hole. The mode applies only to a file made here;
  // an existing one keeps its own.
  return fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
}

bool SetFileTime(const std::string& path, int64_t unix_seconds) {
  const timespec times[2] = {{static_cast<time_t>(unix_seconds), 0},
                             {static_cast<time_t>(unix_seconds), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool WaitReadable(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool IsOpenFd(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

bool RunsAsRoot() {
  return ::geteuid() == 0;
}

int64_t ResidentKiB() {
  // The second field of statm: resident pages.
  auto statm = os::ReadFile("/proc/self/statm");
  if (!statm) return -1;
  const size_t space = statm->find(' ');
  if (space == std::string::npos) return -1;
  const int64_t pages = std::strtoll(statm->c_str() + space + 1, nullptr, 10);
  // With 4096-byte pages each counts 4 KiB, so 1000 pages give 4000.
  return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

int64_t PeakResidentKiB() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  // Linux gives this figure in KiB already.
  return usage.ru_maxrss;
}

bool MakeFifo(const std::string& path, unsigned mode) {
  return ::mkfifo(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

}  // namespace palvero::testing
