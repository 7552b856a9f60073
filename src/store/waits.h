#pragma once

// The handle of a parked long poll and the executor its checks may run on.

#include <functional>

namespace palvero::store {

// A parked long poll (Store::WaitAsync). It finishes on its own; Cancel ends it early with
// false, like a cancelled request.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  virtual void Cancel() = 0;
  virtual bool finished() const = 0;
};

// Runs a task somewhere else, soon. Every task given must be run.
using Executor = std::function<void(std::function<void()>)>;

}  // namespace palvero::store
