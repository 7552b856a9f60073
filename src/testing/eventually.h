#pragma once

// Waiting in tests without measuring time: bounded polls of a condition and values handed
// over by other threads. The bounds are generous; reaching one is a failed test, not a slow
// machine.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace palvero::testing {

inline constexpr std::chrono::milliseconds kDefaultBound{30000};

// Looks at the condition until it holds, at most for `bound`; true when it held.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = kDefaultBound);

// A value set by another thread, waited for with a bound.
template <class T>
class Latest {
 public:
  void Set(T v) {
    // Notified under the lock: the waiter may destroy this as soon as it sees the value.
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    set_ = true;
    cv_.notify_all();
  }
  // False when nothing came within the bound.
  bool WaitFor(T& out, std::chrono::milliseconds bound = kDefaultBound) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return set_; })) return false;
    out = value_;
    return true;
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  T value_{};
  bool set_ = false;
};

}  // namespace palvero::testing
