#include "workspace/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "os/file.h"
#include "os/process.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kErrCreateLock = "create lock %q: %w";
constexpr std::string_view kErrLockTimeout = "timed out waiting for lock %q";

// The in-process half of a path lock. A plain flag under a mutex rather than a std::mutex, so
// that a lock taken on one thread may be released on another.
class Gate {
 public:
  void Lock() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// One gate per cleaned absolute path, kept for the life of the process.
Gate& GateFor(const std::string& key) {
  static std::mutex mu;
  static auto* gates = new std::unordered_map<std::string, std::unique_ptr<Gate>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& gate = (*gates)[key];
  if (!gate) gate = std::make_unique<Gate>();
  return *gate;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes a lock file left behind by a process that is gone. It counts as left behind only
// when it is older than the stale age, no process holds its flock and the process ID in it is
// not alive, so a live holder that keeps its lock long is waited for, never robbed. The check
// and the removal happen under the file's flock, so two waiters cannot both judge one file
// stale and remove a fresh lock that a third made in between. True when the path is free.
bool RemoveIfLeftBehind(const std::string& lock_path) {
  struct stat st;
  if (::lstat(lock_path.c_str(), &st) != 0) return errno == ENOENT;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
             std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  if (age <= kStaleLockAge) return false;

  os::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !SameFile(st, opened)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  auto content = os::ReadAtMost(fd.get(), 32);
  int64_t pid = 0;
  if (content && base::ParseInt(base::TrimASCII(*content), pid) && pid > 0 &&
      pid <= std::numeric_limits<int>::max() && os::ProcessAlive(static_cast<int>(pid))) {
    return false;
  }
  struct stat again;
  if (::lstat(lock_path.c_str(), &again) != 0) return errno == ENOENT;
  if (!SameFile(again, opened)) return false;
  return ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

struct PathLock::State {
  Gate* gate = nullptr;
  std::string lock_path;
  os::UniqueFd fd;
};

PathLock::PathLock(PathLock&& other) noexcept : state_(other.state_) {
  other.state_ = nullptr;
}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

void PathLock::Release() {
  if (state_ == nullptr) return;
  std::unique_ptr<State> s(state_);
  state_ = nullptr;
  // Remove the lock file only while the path still names our file: it may have been judged
  // stale and replaced by another process's lock, which is not ours to remove.
  struct stat mine, named;
  if (::fstat(s->fd.get(), &mine) == 0 && ::lstat(s->lock_path.c_str(), &named) == 0 &&
      SameFile(mine, named)) {
    ::unlink(s->lock_path.c_str());
  }
  s->fd.Reset();
  s->gate->Unlock();
}

base::Result<PathLock> AcquirePathLock(const std::string& path) {
  return AcquirePathLock(path, kDefaultLockTimeout);
}

base::Result<PathLock> AcquirePathLock(const std::string& path, std::chrono::milliseconds timeout) {
  auto abs = base::AbsPath(path);
  std::string key = abs ? *abs : base::CleanPath(path);
  Gate& gate = GateFor(key);
  gate.Lock();
  std::string lock_path = key + ".lock";
  if (auto made = os::MkdirAll(base::DirName(lock_path), 0700); !made) {
    gate.Unlock();
    return made.error();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto state = std::make_unique<PathLock::State>();
      state->gate = &gate;
      state->lock_path = lock_path;
      state->fd.Reset(fd);
      // Held until release; tells waiters that the holder lives (see RemoveIfLeftBehind).
      ::flock(fd, LOCK_EX | LOCK_NB);
      if (auto w = os::WriteAll(fd, std::to_string(os::ProcessID())); !w) {
        ::unlink(lock_path.c_str());
        state->fd.Reset();
        gate.Unlock();
        return base::Errorf(kErrCreateLock, lock_path, w.error());
      }
      return PathLock(state.release());
    }
    int err = errno;
    if (err != EEXIST) {
      gate.Unlock();
      return base::Errorf(kErrCreateLock, lock_path,
                          base::Error::FromErrno("open", lock_path, err));
    }
    if (RemoveIfLeftBehind(lock_path)) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      gate.Unlock();
      return base::Errorf(kErrLockTimeout, lock_path);
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
}

}  // namespace palvero::workspace
