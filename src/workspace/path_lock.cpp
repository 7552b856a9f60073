#include "workspace/path_lock.h"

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
#include "base/time.h"
#include "os/file.h"
#include "os/file_lock.h"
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

// Removes a lock file left behind by a process that is gone. It counts as left behind only
// when it is older than the stale age, no process holds its flock and the process ID in it is
// not alive, so a live holder that keeps its lock long is waited for, never robbed. The check
// and the removal happen under the file's flock, so two waiters cannot both judge one file
// stale and remove a fresh lock that a third made in between. True when the path is free.
bool RemoveIfLeftBehind(const std::string& lock_path) {
  auto st = os::Lstat(lock_path);
  if (!st) return base::IsNotExist(st.error());
  const auto age = std::chrono::nanoseconds(base::Time::Now().UnixNanos() - st->mtime_ns);
  if (age <= kStaleLockAge) return false;

  auto fd = os::OpenReadNonBlocking(lock_path, /*follow_link=*/false);
  if (!fd) return base::IsNotExist(fd.error());
  auto opened = os::Fstat(fd->get());
  if (!opened || !os::SameFile(*st, *opened)) return false;
  auto locked = os::TryLockFile(fd->get());
  if (!locked || !*locked) return false;
  auto content = os::ReadAtMost(fd->get(), 32);
  int64_t pid = 0;
  if (content && base::ParseInt(base::TrimASCII(*content), pid) && pid > 0 &&
      pid <= std::numeric_limits<int>::max() && os::ProcessAlive(static_cast<int>(pid))) {
    return false;
  }
  auto again = os::Lstat(lock_path);
  if (!again) return base::IsNotExist(again.error());
  if (!os::SameFile(*again, *opened)) return false;
  auto removed = os::Remove(lock_path);
  return removed || base::IsNotExist(removed.error());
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
  auto mine = os::Fstat(s->fd.get());
  auto named = os::Lstat(s->lock_path);
  if (mine && named && os::SameFile(*mine, *named)) (void)os::Remove(s->lock_path);
  s->fd.Reset();
  s->gate->Unlock();
}

base::Result<PathLock> AcquirePathLock(const std::string& path) {
  return AcquirePathLock(path, kDefaultLockTimeout);
}

base::Result<PathLock> AcquirePathLock(const std::string& path, std::chrono::milliseconds timeout) {
  auto abs = os::AbsPath(path);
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
    auto created = os::CreateNew(lock_path, 0600);
    if (created) {
      auto state = std::make_unique<PathLock::State>();
      state->gate = &gate;
      state->lock_path = lock_path;
      state->fd = std::move(*created);
      const int fd = state->fd.get();
      // Held until release; tells waiters that the holder lives (see RemoveIfLeftBehind).
      (void)os::TryLockFile(fd);
      if (auto w = os::WriteAll(fd, std::to_string(os::ProcessID())); !w) {
        (void)os::Remove(lock_path);
        state->fd.Reset();
        gate.Unlock();
        return base::Errorf(kErrCreateLock, lock_path, w.error());
      }
      return PathLock(state.release());
    }
    if (!base::IsExist(created.error())) {
      gate.Unlock();
      return base::Errorf(kErrCreateLock, lock_path, created.error());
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
