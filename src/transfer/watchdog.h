#pragma once

// The time limits of one request without an overall deadline: a file of a gigabyte may take
// as long as it takes while bytes move, but a server that stops answering must not hold the
// call for ever. The watchdog stops the request when its current limit passes without a sign
// of life; each sign (a piece of the request body sent, the reply's head, a piece of its body)
// starts the limit again.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "base/cancel.h"
#include "base/time.h"

namespace palvero::transfer {

class Watchdog {
 public:
  // Starts at once with `limit`; the token stops when it fires or when `parent` stops.
  Watchdog(std::stop_token parent, base::Duration limit);
  // Stops the watch (as Stop does).
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::stop_token token() const { return stop_.token(); }
  // Starts the current limit again from now. Cheap: called for every piece of data.
  void Alive();
  // Starts again from now with another limit.
  void Restart(base::Duration limit);
  // No more firing; the token stops only with the parent from now on.
  void Stop();
  // The limit passed and the request was stopped.
  bool fired() const;

 private:
  struct State;
  base::LinkedStop stop_;
  std::shared_ptr<State> state_;
};

}  // namespace palvero::transfer
