#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "os/spawn.h"

namespace palvero::os {

namespace {

// How often a wait looks again where the kernel gives no process descriptor.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// What the child reports when a step before the program fails: the step and its errno.
enum Step : int { kStepExec, kStepDir, kStepSetup };
struct Failure {
  int step;
  int err;
};

// Child side, between fork and exec: only async-signal-safe calls. Reports the failure on the
// pipe and ends the child.
[[noreturn]] void ChildFail(int report, Step step, int err) {
  const Failure f{step, err};
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

// Moves a descriptor that the child needs above the standard three, so that putting one in
// place cannot overwrite another still to be placed.
int AboveStandard(int fd, int report) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) ChildFail(report, kStepSetup, errno);
  return moved;
}

[[noreturn]] void RunChild(const SpawnOptions& o, char* const* argv, char* const* envp,
                           pid_t parent, int report) {
  ::setpgid(0, 0);
  if (o.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report, kStepSetup, errno);
    // The parent may have ended before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
  for (int& fd : fds) fd = AboveStandard(fd, report);
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd < 0) {
      fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) ChildFail(report, kStepSetup, errno);
    }
    if (fd == target) {
      // Opened where it belongs; it must survive the exec.
      if (::fcntl(fd, F_SETFD, 0) != 0) ChildFail(report, kStepSetup, errno);
      continue;
    }
    if (::dup2(fd, target) < 0) ChildFail(report, kStepSetup, errno);
  }
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) ChildFail(report, kStepDir, errno);
  if (envp != nullptr) {
    ::execve(argv[0], argv, envp);
  } else {
    ::execv(argv[0], argv);
  }
  ChildFail(report, kStepExec, errno);
}

ExitStatus StatusOf(int raw) {
  ExitStatus s;
  if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  } else if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  }
  return s;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  // The system's description, lower-case as the rest of our error texts.
  std::string name = ::strsignal(signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return "signal: " + name;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), reaped_(other.reaped_), status_(other.status_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

Child::~Child() {
  Release();
}

void Child::Release() {
  if (running()) Kill();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void Child::Signal(int sig) {
  if (!running()) return;
  // The group first: what the child started goes too. A child that has not made its group
  // yet is reached by its own ID.
  if (::kill(-pid_, sig) != 0) (void)::kill(pid_, sig);
}

void Child::Kill() {
  if (!running()) return;
  Signal(SIGKILL);
  (void)Wait();
}

base::Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return base::Error("wait: no child");
  if (reaped_) return status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno("wait", errno);
  }
  reaped_ = true;
  status_ = StatusOf(raw);
  return status_;
}

base::Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return base::Error("wait: no child");
  if (reaped_) return std::optional<ExitStatus>(status_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r < 0 && errno != EINTR) return base::Error::FromErrno("wait", errno);
    if (r == pid_) {
      reaped_ = true;
      status_ = StatusOf(raw);
      return std::optional<ExitStatus>(status_);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      // Readable once the child has ended.
      pollfd p{pidfd_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kPollInterval));
    }
  }
}

base::Result<Child> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return base::Error("spawn: no program");
  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (options.env) {
    env_store = *options.env;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Error::FromErrno("fork", err);
  }
  if (pid == 0) {
    ::close(report[0]);
    RunChild(options, argv.data(), options.env ? envp.data() : nullptr, parent, report[1]);
  }
  ::close(report[1]);
  // Also here, so that a signal sent right away reaches the group.
  (void)::setpgid(pid, pid);
  Child child;
  child.pid_ = pid;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ >= 0) (void)::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  // The report pipe closes at exec; a failure writes its step first.
  Failure failure{};
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof failure)) return child;
  (void)child.Wait();
  switch (failure.step) {
    case kStepExec:
      return base::Error::FromErrno("exec", options.argv[0], failure.err);
    case kStepDir:
      return base::Error::FromErrno("chdir", options.dir, failure.err);
    default:
      return base::Error::FromErrno("start", options.argv[0], failure.err);
  }
}

}  // namespace palvero::os
