#pragma once

// The change signal of each workspace and the waits on it: the signal that every store
// operation raises when it changes what an agent can see, the long-poll waits (blocking and
// parked) with their registry of waiters, and who is listening and how it wants to be woken.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/change_signal.h"
#include "base/time.h"
#include "base/timers.h"

namespace palvero::store {

// A parked long poll (Waits::WaitAsync). It finishes on its own; Cancel ends it early with
// false, like a cancelled request.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  virtual void Cancel() = 0;
  virtual bool finished() const = 0;
};

// Runs a task somewhere else, soon. Every task given must be run.
using Executor = std::function<void(std::function<void()>)>;

// Who is waiting for changes, as `listening` reports it.
struct ListenState {
  bool listening = false;
  std::string wake;  // "monitor", "wait", or "" when not listening
};

inline constexpr base::Duration kRecheckInterval = std::chrono::seconds(5);

class Core;

class Waits {
 public:
  explicit Waits(Core& core) : core_(core) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // The workspace's current change signal; made when there is none.
  std::shared_ptr<base::ChangeSignal> changes(std::string_view workspace);
  // Raises the workspace's change signal. Never fails.
  void notify(std::string_view workspace);
  // How many times the workspace's change signal was raised in this process: a result built
  // at one generation reflects every signalled change up to it.
  uint64_t ChangeGeneration(std::string_view workspace);
  // Registers one waiter; the returned function removes it (further calls do nothing).
  std::function<void()> listen(std::string_view workspace, std::string_view agent,
                               std::string_view wake);
  ListenState listening(std::string_view workspace, std::string_view agent);
  // While one lives, the removes of listen() called on its thread for its Waits are only
  // collected; they take effect together when it goes, under one lock, as if each had been
  // called then: for a task that ends many waits at once.
  class LeaveTogether {
   public:
    explicit LeaveTogether(Waits& waits);
    ~LeaveTogether();
    LeaveTogether(const LeaveTogether&) = delete;
    LeaveTogether& operator=(const LeaveTogether&) = delete;

   private:
    friend class Waits;
    struct Leave {
      std::string workspace, agent, key;
      uint64_t id = 0;
    };
    Waits& waits_;
    LeaveTogether* outer_;
    std::vector<Leave> leaves_;
  };
  // Blocks until done() returns true (true), the time-out (the result of one last done()),
  // or the stop (false). done runs on this thread with no store lock held: at once, after
  // every change signal of the workspace and at least every kRecheckInterval.
  bool Wait(std::stop_token stop, std::string_view workspace, std::string_view agent,
            std::string_view wake, base::Duration timeout, const std::function<bool()>& done);
  // Wait without a thread: the same rules, with each done() run through `run` (the store's
  // own pool when empty) and the result given once to `finish`, on whichever thread ends the
  // wait. A stop of `stop` or Cancel ends it with false; a done() in progress is let finish
  // first, so done and finish never overlap. `run` must run every task it is given (an
  // executor that drops tasks, such as one that ends with its request, would leave the wait
  // parked and its agent listening): leave it empty unless that holds. `finish` runs on the
  // check's thread, the store's timer thread or the thread that calls Cancel, with no store
  // lock held; it should hand heavy work off. Parked waits end with false when the store goes.
  std::shared_ptr<PendingWait> WaitAsync(std::stop_token stop, std::string workspace,
                                         std::string agent, std::string wake,
                                         base::Duration timeout, std::function<bool()> done,
                                         std::function<void(bool)> finish, Executor run = {});

  // For waits kept outside this registry (the events polls, parked in batches): how often a
  // parked wait runs its check at least, the pool that runs checks, and the timer thread.
  base::Duration recheck_interval() const { return recheck_interval_; }
  base::TaskPool& checkPool();
  base::TimerQueue& timers();
  // Such a wait parked (+1) or ended (-1), so that the store knows every parked wait.
  void CountParked(int delta) { parked_outside_.fetch_add(delta); }

 private:
  friend class Core;  // EndWaits
  friend struct StoreTestAccess;
  class AsyncWaiter;

  void ForgetWait(uint64_t id);
  // Takes the listeners out; those whose agents no waiter is left for stop listening.
  void Leave(std::span<LeaveTogether::Leave> leaves);
  // Cancels every parked wait, before the store goes.
  void EndWaits();

  Core& core_;

  std::mutex notify_mu_;  // guards changed_, generations_, listeners_, listener_seq_
  std::unordered_map<std::string, std::shared_ptr<base::ChangeSignal>> changed_;
  std::unordered_map<std::string, uint64_t> generations_;  // raises of notify per workspace
  // "ws/agent" -> its waiters' wakes, by listener
  std::unordered_map<std::string, std::map<uint64_t, std::string>> listeners_;
  uint64_t listener_seq_ = 0;

  // The re-check interval of waits (tests shorten it).
  base::Duration recheck_interval_ = kRecheckInterval;

  // Parked asynchronous waits, so that the store can end them before it goes.
  std::mutex waits_mu_;
  uint64_t wait_seq_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<AsyncWaiter>> waits_;
  std::atomic<int64_t> parked_outside_{0};
};

}  // namespace palvero::store
