#include "base/cancel.h"

#include <condition_variable>
#include <mutex>

namespace palvero::base {
namespace {

// Longer waits are cut to this, so that adding them to the clock cannot overflow.
constexpr Duration kLongestSleep = std::chrono::hours(24 * 365 * 100);

}  // namespace

bool SleepFor(std::stop_token stop, Duration d) {
  if (d <= Duration::zero()) return !stop.stop_requested();
  if (d > kLongestSleep) d = kLongestSleep;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing else notifies: the wait ends at the deadline or when the token is stopped.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

LinkedStop::LinkedStop(std::stop_token parent) {
  link_a_.emplace(std::move(parent), Forward{&source_});
}

LinkedStop::LinkedStop(std::stop_token a, std::stop_token b) {
  link_a_.emplace(std::move(a), Forward{&source_});
  link_b_.emplace(std::move(b), Forward{&source_});
}

}  // namespace palvero::base
