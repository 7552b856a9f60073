#pragma once

// Problems the store logs once: an entry it keeps passing over (an unreadable record, say) is
// met again at every listing, snapshot and poll, and one warning says all there is to say.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace palvero::store {

class LogOnce {
 public:
  // How many problems are remembered; past it the oldest are forgotten (and logged again if
  // they come back), so a folder of a million bad files cannot grow this without end.
  static constexpr size_t kDefaultLimit = 4096;

  explicit LogOnce(size_t limit = kDefaultLimit) : limit_(limit) {}
  LogOnce(const LogOnce&) = delete;
  LogOnce& operator=(const LogOnce&) = delete;

  // True the first time the problem (workspace, entry, what is wrong) is seen: log it now.
  bool First(std::string_view workspace, std::string_view entry, std::string_view problem);
  size_t size() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> seen_;  // guarded by mu_
  std::deque<std::string> order_;         // oldest first; guarded by mu_
};

}  // namespace palvero::store
