/*
 * Reads facts about the running process and its host from system calls, /proc and the C
 * environment, and changes a few process-wide settings. Failures come back as a base::Result built
 * from the errno of the call. The executable's path is read once and its outcome, good or bad, is
 * kept for later callers; the other queries ask the system again. AbsPath builds on WorkingDir and
 * UserHomeDir on Getenv. The environment readers return copies, because a later setenv or unsetenv
 * may invalidate the pointers that the C library hands out.
 */
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "os/file.h"
#include "os/process.h"

namespace palvero::os {

namespace {

struct ExePath {
  std::string path;
  // The errno of a failed read; 0 means that path holds the answer.
  int err = 0;
};

ExePath ReadExePath() {
  ExePath out;
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      out.err = errno;
      return out;
    }
    // readlink cuts a long target without an error and adds no terminator, so a completely filled
    // buffer may hold only part of it. With 4096 bytes, a result of 4096 is tried again with 8192,
    // while 4095 is accepted.
    if (static_cast<size_t>(n) < buf.size()) {
      out.path.assign(buf.data(), static_cast<size_t>(n));
      return out;
    }
    buf.resize(buf.size() * 2);
  }
}

// Read at the first call, not in a static initializer: the first read of the link costs a new
// process tens of microseconds, which a hook, living a few milliseconds, never needs to pay.
const ExePath& CachedExePath() {
  // Initialized once even when threads race here. A failure is kept as well: later calls return
  // the same errno without another try.
  static const ExePath value = ReadExePath();
  return value;
}

}  // namespace

int ProcessID() {
  return static_cast<int>(::getpid());
}

int ParentProcessID() {
  return static_cast<int>(::getppid());
}

// Signal 0 checks that the process exists without sending anything. EPERM means that it exists but
// belongs to someone else. A child that ended but was not reaped still counts as alive.
bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

base::Result<std::vector<std::string>> ProgramArguments() {
  // The kernel keeps the argument vector as it was given: each argument ends with a zero byte.
  std::string all = TRY(ReadFile("/proc/self/cmdline"));
  std::vector<std::string> args;
  size_t start = 0;
  // Cuts at each zero byte, so empty arguments survive: "prog\0-v\0\0" gives "prog", "-v" and "".
  for (size_t end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops the program's name. The list can be empty, and erasing begin() of an empty vector is
  // undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

base::Result<std::string> ExecutablePath() {
  const ExePath& exe = CachedExePath();
  if (exe.err != 0) return base::Error::FromErrno("readlink", "/proc/self/exe", exe.err);
  return exe.path;
}

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the string ends even if a cut-off
  // name comes without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error::FromErrno("gethostname", errno);
  return std::string(buf);
}

base::Result<std::string> KernelRelease() {
  struct utsname uts;
  if (::uname(&uts) != 0) return base::Error::FromErrno("uname", errno);
  return std::string(uts.release);
}

base::Result<std::string> WorkingDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return base::Error::FromErrno("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> AbsPath(std::string_view path) {
  // An absolute path never asks for the working folder, so it resolves even when that folder was
  // deleted.
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  return base::JoinPath(TRY(WorkingDir()), path);
}

void SignalProcessGroup(int pgid, int sig) {
  // Zero or below would name the caller's own group or every process.
  if (pgid > 0) (void)::kill(-pgid, sig);
}

void LimitAllocatorArenas(int arenas) {
  (void)::mallopt(M_ARENA_MAX, arenas);
}

base::Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error::FromErrno("getrlimit", errno);
  // A process may raise its soft limit up to the hard one without privileges. With soft 64 and
  // hard 4096 the result is 4096; when both are equal nothing is set.
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return base::Error::FromErrno("setrlimit", errno);
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

base::Result<std::string> UserHomeDir() {
  if (auto home = Getenv("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The size is only a start: ERANGE below doubles
  // it.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns the error number itself, so rc is used here and not errno.
    if (rc != 0) return base::Error::FromErrno("look up home folder", rc);
    break;
  }
  // A user without a database entry is no error for getpwuid_r. The result is then a successful
  // empty string, which callers must expect.
  if (found == nullptr || found->pw_dir == nullptr) return std::string();
  return std::string(found->pw_dir);
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void Setenv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace palvero::os
