#pragma once

// Waiting for a descriptor to have input in a way another thread can end: the waiting thread
// watches a Waker beside the descriptor, and any thread may raise it.

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

enum class Readiness {
  kReadable,  // the descriptor has input, its end, or an error that a read will report
  kWoken,     // the waker was raised
};

class Waker;
// Waits until one of the two; interruptions by signals are retried ("poll: ...").
base::Result<Readiness> WaitReadable(int fd, const Waker& waker);

// The positions of the descriptors that have input (or their end, or an error), waiting at
// most `timeout` for the first; none when the time passed or a signal came. Negative
// descriptors are passed over.
base::Result<std::vector<size_t>> ReadableAmong(std::span<const int> fds,
                                                std::chrono::milliseconds timeout);

class Waker {
 public:
  static base::Result<Waker> Make();

  // Raises the waker for good: every wait on it, now or later, ends with kWoken. Safe from any
  // thread; never blocks.
  void Wake();

 private:
  friend base::Result<Readiness> WaitReadable(int fd, const Waker& waker);
  Waker() = default;
  PipeEnds pipe_;
};

}  // namespace palvero::os
