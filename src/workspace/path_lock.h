#pragma once

// A lock on a path shared by every process of the user: an in-process mutex per path plus a
// lock file beside the path (".lock" appended) created exclusively and holding the holder's
// process ID. A lock file is stale only when it is older than 30 seconds and its process is
// gone; a waiter gives up after 5 seconds with "timed out waiting for lock %q".

#include <chrono>
#include <string>

#include "base/error.h"

namespace palvero::workspace {

inline constexpr std::chrono::milliseconds kDefaultLockTimeout{5000};
inline constexpr std::chrono::milliseconds kStaleLockAge{30000};
inline constexpr std::chrono::milliseconds kLockRetryDelay{20};

// A held lock; released by Release() or when destroyed.
class PathLock {
 public:
  PathLock() = default;
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() { Release(); }
  void Release();
  bool held() const { return state_ != nullptr; }

 private:
  friend base::Result<PathLock> AcquirePathLock(const std::string& path,
                                                std::chrono::milliseconds timeout);
  struct State;
  explicit PathLock(State* state) : state_(state) {}
  State* state_ = nullptr;
};

base::Result<PathLock> AcquirePathLock(const std::string& path);
// The same with another longest wait for another process's lock.
base::Result<PathLock> AcquirePathLock(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace palvero::workspace
