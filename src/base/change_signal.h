#pragma once

// Signals without a value: a change signal that is raised once and wakes every waiter for
// good, and a wake-up with room for one signal.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include "base/time.h"

namespace palvero::base {

// A signal that is only ever raised, once: raising it wakes every waiter at once and for
// good. Waiters either block (Wait) or register a callback (OnRaise) and hold no thread.
class ChangeSignal {
 public:
  using CallbackID = uint64_t;

  bool raised() const;
  // Raises the signal: blocked waiters return, and every registered callback runs once, on
  // this thread, after the signal's own lock is released.
  void Raise();
  // Registers fn to run when the signal is raised. Returns 0 without keeping fn when the
  // signal is already raised: the caller acts on that itself (fn is never run inline, so a
  // caller may register while holding its own lock).
  CallbackID OnRaise(std::function<void()> fn);
  // Drops a callback that has not run; nothing when it ran or is unknown.
  void Remove(CallbackID id);
  // Blocks until the signal is raised (true), or the stop is requested or the deadline
  // passes (false).
  bool WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  size_t callbacks() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
  CallbackID seq_ = 0;
  std::unordered_map<CallbackID, std::function<void()>> callbacks_;
};

// A signal queue with room for one signal: any number of posts while nobody takes the signal
// leave exactly one.
class WakeSignal {
 public:
  enum class WaitResult { kSignal, kTimeout, kStopped };
  // Puts a signal in when there is room; never blocks.
  void Post();
  // Takes the signal when there is one.
  bool TryTake();
  // Waits for a signal (and takes it), the stop, or the time-out, whichever comes first.
  WaitResult Wait(std::stop_token stop, Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool signal_ = false;
};

}  // namespace palvero::base
