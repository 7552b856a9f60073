#pragma once

// Cancellation is a std::stop_token passed down explicitly. These helpers wait on one.

#include <optional>
#include <stop_token>

#include "base/time.h"

namespace palvero::base {

// Sleeps for d or until the token is stopped; true when the whole time passed.
bool SleepFor(std::stop_token stop, Duration d);

// A stop source that also stops when any of the given tokens stops (a request that ends with
// the server's stop or when its client goes away).
class LinkedStop {
 public:
  LinkedStop() = default;
  explicit LinkedStop(std::stop_token parent);
  LinkedStop(std::stop_token a, std::stop_token b);
  std::stop_token token() const { return source_.get_token(); }
  void Stop() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_a_;
  std::optional<std::stop_callback<Forward>> link_b_;
};

}  // namespace palvero::base
