#include "base/change_signal.h"

#include <algorithm>
#include <utility>

namespace palvero::base {
namespace {

// Far enough for any wait, near enough that the clock arithmetic cannot overflow.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

// ---- ChangeSignal ----

bool ChangeSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void ChangeSignal::Raise() {
  std::unordered_map<CallbackID, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

ChangeSignal::CallbackID ChangeSignal::OnRaise(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (raised_) return 0;
  const CallbackID id = ++seq_;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void ChangeSignal::Remove(CallbackID id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (auto it = callbacks_.find(id); it != callbacks_.end()) {
    dropped = std::move(it->second);
    callbacks_.erase(it);
  }
}

bool ChangeSignal::WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, stop, deadline, [&] { return raised_; });
}

size_t ChangeSignal::callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

// ---- WakeSignal ----

void WakeSignal::Post() {
  {
    std::lock_guard lock(mu_);
    if (signal_) return;
    signal_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(signal_, false);
}

WakeSignal::WaitResult WakeSignal::Wait(std::stop_token stop, Duration timeout) {
  std::unique_lock lock(mu_);
  const Duration bound = std::clamp(timeout, Duration::zero(), kLongestWait);
  const bool got = cv_.wait_for(lock, stop, bound, [&] { return signal_; });
  if (got) {
    signal_ = false;
    return WaitResult::kSignal;
  }
  return stop.stop_requested() ? WaitResult::kStopped : WaitResult::kTimeout;
}

}  // namespace palvero::base
