#pragma once

// The signals that end long-running commands: interrupt, terminate and hang-up. The first one
// asks the program to stop (a std::stop_token is stopped); a second one ends the process at
// once with 128 plus the signal number (130 for interrupt, 143 for terminate, 129 for hang-up),
// the code a shell reports for a process killed by that signal, for a user whose first
// request to stop was not heard. And the broken-pipe signal, kept from threads that write to
// peers.

#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace palvero::os {

class ShutdownSignals {
 public:
  // Catches the signals until the object is destroyed, when the previous handlers come back.
  // One at a time per process.
  static base::Result<std::unique_ptr<ShutdownSignals>> Install();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Stopped by the first signal.
  std::stop_token token() const { return stop_.get_token(); }
  // The first signal's number, 0 before one arrived.
  int signal() const;

 private:
  ShutdownSignals() = default;
  std::stop_source stop_;
  int pipe_read_ = -1;
  std::jthread watcher_;
};

// While it lives, a write on this thread to a pipe whose reader has gone fails with EPIPE
// instead of ending the process. Children started meanwhile get the default back. A broken-pipe
// signal raised under the guard is taken away before the thread's previous mask returns.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard();
  ~BrokenPipeGuard();
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  bool was_blocked_ = false;
};

}  // namespace palvero::os
