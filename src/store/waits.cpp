// The change signal, the long-poll waits and the listening state of the store.

#include "store/waits.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/change_signal.h"
#include "base/timers.h"
#include "logging/logging.h"
#include "store/core.h"
#include "store/events.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWakeMonitor = "monitor";
constexpr std::string_view kWakeWait = "wait";
constexpr std::string_view kErrorWaitCheck = "wait check failed workspace=%s agent=%s error=%s";

// Far enough for any wait, near enough that the clock arithmetic cannot overflow.
constexpr base::Duration kLongestWait = std::chrono::hours(24 * 365);

// Builds the key of listeners_: workspace "w" and agent "a" give "w/a". Registering, leaving and
// looking up must all use this same form.
std::string ListenerKey(std::string_view workspace, std::string_view agent) {
  std::string key(workspace);
  key += '/';
  key += agent;
  return key;
}

// A negative timeout becomes zero, so the wait still makes its check and then ends.
base::Duration ClampTimeout(base::Duration timeout) {
  return std::clamp(timeout, base::Duration::zero(), kLongestWait);
}

}  // namespace

// ---- change signal of the store ----

std::shared_ptr<base::ChangeSignal> Waits::changes(std::string_view workspace) {
  std::lock_guard lock(notify_mu_);
  // Callers share one signal per workspace until the next notify takes it out of the map; the call
  // after that creates a fresh one.
  auto& signal = changed_[std::string(workspace)];
  if (!signal) signal = std::make_shared<base::ChangeSignal>();
  return signal;
}

// Counts the change and detaches the current signal under one lock. A waiter that asks for the
// signal afterwards gets a new one, so it can't be woken by this older change. With no signal in
// the map only the generation moves.
void Waits::notify(std::string_view workspace) {
  std::shared_ptr<base::ChangeSignal> signal;
  {
    std::lock_guard lock(notify_mu_);
    std::string key(workspace);
    ++generations_[key];
    auto it = changed_.find(key);
    if (it == changed_.end()) return;
    signal = std::move(it->second);
    changed_.erase(it);
  }
  // Raised outside notify_mu_: the callbacks of parked waits take locks of their own.
  signal->Raise();
}

uint64_t Waits::ChangeGeneration(std::string_view workspace) {
  std::lock_guard lock(notify_mu_);
  auto it = generations_.find(std::string(workspace));
  // Zero means that no change of this workspace has been notified yet.
  return it == generations_.end() ? 0 : it->second;
}

// ---- listening ----

namespace {
// The innermost LeaveTogether of this thread.
thread_local Waits::LeaveTogether* current_leaves = nullptr;
}  // namespace

// Registers one waiter and returns the function that removes it. An agent may have several waiters
// at once, told apart by id; only the first one announces that listening started, and only the
// departure of the last one ends it.
std::function<void()> Waits::listen(std::string_view workspace, std::string_view agent,
                                    std::string_view wake) {
  std::string key = ListenerKey(workspace, agent);
  uint64_t id = 0;
  bool first = false;
  {
    std::lock_guard lock(notify_mu_);
    id = ++listener_seq_;
    auto& waiters = listeners_[key];
    first = waiters.empty();
    waiters.emplace(id, std::string(wake));
  }
  // Called after notify_mu_ is released, so the event code doesn't run under that lock.
  if (first) core_.events().listenStarted(workspace, agent, wake);

  // Shared by all copies of the returned function, so the waiter is removed once however often
  // they are called.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  return [this, ws = std::string(workspace), name = std::string(agent), key = std::move(key), id,
          removed] {
    if (removed->exchange(true)) return;
    LeaveTogether::Leave one{ws, name, key, id};
    // Inside a LeaveTogether scope of this thread the removal is only recorded, and the waiter
    // stays registered until that scope ends. Scopes that belong to another Waits are passed over.
    for (LeaveTogether* t = current_leaves; t != nullptr; t = t->outer_) {
      if (&t->waits_ != this) continue;
      t->leaves_.push_back(std::move(one));
      return;
    }
    Leave({&one, 1});
  };
}

// Scopes nest as a per-thread stack linked through outer_, so they must be destroyed on the thread
// that made them, innermost first.
Waits::LeaveTogether::LeaveTogether(Waits& waits) : waits_(waits), outer_(current_leaves) {
  current_leaves = this;
}

Waits::LeaveTogether::~LeaveTogether() {
  // Popped before the leaves are handed over, so a removal made during Leave no longer lands in
  // this dying scope.
  current_leaves = outer_;
  waits_.Leave(leaves_);
}

// Removes a batch under one lock and reports the agents left without waiters in one event call. If
// ids 4 and 5 are the only waiters of an agent, removing 4 reports nothing and removing 5 reports
// the agent once.
void Waits::Leave(std::span<LeaveTogether::Leave> leaves) {
  if (leaves.empty()) return;
  std::vector<std::pair<std::string, std::string>> gone;
  {
    std::lock_guard lock(notify_mu_);
    for (LeaveTogether::Leave& l : leaves) {
      auto it = listeners_.find(l.key);
      if (it == listeners_.end()) continue;
      it->second.erase(l.id);
      if (!it->second.empty()) continue;
      listeners_.erase(it);
      gone.emplace_back(std::move(l.workspace), std::move(l.agent));
    }
  }
  core_.events().listenStopped(std::move(gone));
}

ListenState Waits::listening(std::string_view workspace, std::string_view agent) {
  std::lock_guard lock(notify_mu_);
  auto it = listeners_.find(ListenerKey(workspace, agent));
  if (it == listeners_.end() || it->second.empty()) return {};
  // One monitor among the waiters decides the reported kind; any other mix is reported as a plain
  // wait.
  const bool monitor = std::any_of(it->second.begin(), it->second.end(),
                                   [](const auto& w) { return w.second == kWakeMonitor; });
  return {true, std::string(monitor ? kWakeMonitor : kWakeWait)};
}

// ---- blocking wait ----

bool Waits::Wait(std::stop_token stop, std::string_view workspace, std::string_view agent,
                 std::string_view wake, base::Duration timeout, const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  std::function<void()> remove = listen(workspace, agent, wake);
  // Unregisters the listener on every way out, including an exception thrown by done.
  struct Leave {
    std::function<void()>& remove;
    ~Leave() { remove(); }
  } leave{remove};

  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(ClampTimeout(timeout));
  for (;;) {
    // Taken before the check: a change while the check runs raises this very signal.
    std::shared_ptr<base::ChangeSignal> signal = changes(workspace);
    if (done()) return true;
    if (stop.stop_requested()) return false;
    const Clock::time_point now = Clock::now();
    // The deadline may have passed since the check above, so the condition gets one last look
    // before the wait reports failure.
    if (now >= deadline) return done();
    // The sleep ends at the deadline or the re-check, whichever is nearer: with 3 s left and a 10
    // s interval it lasts at most 3 s. The re-check also catches a condition that became true
    // without a notify.
    const Clock::time_point recheck =
        now + std::chrono::duration_cast<Clock::duration>(recheck_interval_);
    signal->WaitUntil(stop, std::min(deadline, recheck));
    if (stop.stop_requested()) return false;
    if (Clock::now() >= deadline) return done();
  }
}

// ---- asynchronous wait ----

// One parked wait. Phases: a check is queued or running; waiting for the signal, the
// re-check timer or the deadline; done. At most one check exists at a time, and the finish
// callback runs only when no check runs, so the caller's check and finish never overlap.
class Waits::AsyncWaiter : public PendingWait,
                           public std::enable_shared_from_this<Waits::AsyncWaiter> {
 public:
  AsyncWaiter(Waits* owner, uint64_t id, std::string workspace, std::string agent, std::string wake,
              base::Duration timeout, std::function<bool()> done, std::function<void(bool)> finish,
              Executor run)
      : owner_(owner),
        id_(id),
        workspace_(std::move(workspace)),
        agent_(std::move(agent)),
        wake_(std::move(wake)),
        timeout_(timeout),
        done_(std::move(done)),
        finish_(std::move(finish)),
        run_(std::move(run)) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. Timers and the stop callback hold weak pointers, so they don't prolong its life.
  void Start(std::stop_token stop) {
    remove_ = owner_->listen(workspace_, agent_, wake_);
    std::weak_ptr<AsyncWaiter> weak = weak_from_this();
    std::function<void()> check;
    {
      std::lock_guard lock(mu_);
      self_ = shared_from_this();
      deadline_timer_ = owner_->core_.timers().After(timeout_, [weak] {
        if (auto s = weak.lock()) s->OnDeadline();
      });
      // The check is prepared under mu_ but posted after it is released, since an executor may run
      // it inline and RunCheck locks mu_ itself.
      check = ScheduleCheckLocked(false);
      if (stop.stop_possible()) {
        // Runs on the stopping thread, maybe inside its locks: only hand the cancel over.
        base::TimerQueue* timers = &owner_->core_.timers();
        stop_callback_.emplace(stop, [weak, timers] {
          timers->Post([weak] {
            if (auto s = weak.lock()) s->Cancel();
          });
        });
      }
    }
    Post(std::move(check));
  }

  // A parked wait finishes here, on the calling thread. While a check is queued or running only
  // the flag is set, and RunCheck finishes the wait afterwards; a check that passes still reports
  // true.
  void Cancel() override {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::kDone) return;
    cancelled_ = true;
    if (phase_ == Phase::kWaiting) Finish(lock, false);
  }

  bool finished() const override {
    std::lock_guard lock(mu_);
    return phase_ == Phase::kDone;
  }

 private:
  enum class Phase { kChecking, kWaiting, kDone };

  // Marks a check as queued; the caller posts the returned task once mu_ is released.
  std::function<void()> ScheduleCheckLocked(bool last) {
    phase_ = Phase::kChecking;
    return [self = shared_from_this(), last] { self->RunCheck(last); };
  }

  // Must be called without mu_ held, as the caller's executor may run the task before returning.
  void Post(std::function<void()> task) {
    if (run_) {
      run_(std::move(task));
    } else {
      owner_->core_.checks().Post(std::move(task));
    }
  }

  void RunCheck(bool last) {
    std::shared_ptr<base::ChangeSignal> signal;
    // Taken before the check, so a change during it is noticed when the callback is registered.
    // The last check never parks and needs no signal.
    if (!last) signal = owner_->changes(workspace_);
    bool passed = false;
    bool failed = false;
    try {
      passed = done_();
    } catch (const std::exception& e) {
      logging::L_error(kErrorWaitCheck, workspace_, agent_, e.what());
      // A check that throws ends the wait with false instead of being retried.
      failed = true;
    }
    std::unique_lock lock(mu_);
    if (phase_ == Phase::kDone) return;
    if (passed || last || cancelled_ || failed) {
      Finish(lock, passed);
      return;
    }
    // The deadline passed while this check ran, so its answer may predate it; one final check
    // decides.
    if (deadline_hit_) {
      auto task = ScheduleCheckLocked(true);
      lock.unlock();
      Post(std::move(task));
      return;
    }
    std::weak_ptr<AsyncWaiter> weak = weak_from_this();
    signal_callback_ = signal->OnRaise([weak] {
      if (auto s = weak.lock()) s->OnWake();
    });
    // An id of 0 means the signal was already raised and no callback was registered.
    if (signal_callback_ == 0) {
      // A change came while the check ran: check again at once.
      auto task = ScheduleCheckLocked(false);
      lock.unlock();
      Post(std::move(task));
      return;
    }
    signal_ = std::move(signal);
    phase_ = Phase::kWaiting;
    recheck_timer_ = owner_->core_.timers().After(owner_->recheck_interval_, [weak] {
      if (auto s = weak.lock()) s->OnWake();
    });
  }

  void OnWake() {
    std::unique_lock lock(mu_);
    // The signal and the re-check timer can both fire for one parking. The first moves the phase
    // on, and the second returns here, which keeps to a single check.
    if (phase_ != Phase::kWaiting) return;
    StopWaitingLocked();
    auto task = ScheduleCheckLocked(false);
    lock.unlock();
    Post(std::move(task));
  }

  void OnDeadline() {
    std::unique_lock lock(mu_);
    // This timer has fired, so Finish must not cancel its id.
    deadline_timer_ = 0;
    if (phase_ == Phase::kDone) return;
    deadline_hit_ = true;
    if (phase_ != Phase::kWaiting) return;  // the running check sees the flag
    StopWaitingLocked();
    auto task = ScheduleCheckLocked(true);
    lock.unlock();
    Post(std::move(task));
  }

  // Drops both wake sources before the phase changes; a callback already under way is stopped by
  // the phase test in OnWake.
  void StopWaitingLocked() {
    if (recheck_timer_ != 0) owner_->core_.timers().Cancel(recheck_timer_);
    recheck_timer_ = 0;
    if (signal_) signal_->Remove(signal_callback_);
    signal_.reset();
    signal_callback_ = 0;
  }

  // Ends the wait exactly once, entered with mu_ held and left with it released. Setting kDone
  // first turns late timers, wakes and cancels into no-ops.
  void Finish(std::unique_lock<std::mutex>& lock, bool result) {
    phase_ = Phase::kDone;
    StopWaitingLocked();
    if (deadline_timer_ != 0) owner_->core_.timers().Cancel(deadline_timer_);
    deadline_timer_ = 0;
    // Waits for a stop callback running on another thread; that callback takes no lock of ours.
    stop_callback_.reset();
    // The callbacks are moved out to run without mu_. The local self replaces the self_ reference,
    // so the object survives until this function returns.
    std::function<void()> remove = std::move(remove_);
    std::function<void(bool)> done = std::move(finish_);
    std::shared_ptr<AsyncWaiter> self = std::move(self_);
    done_ = nullptr;
    lock.unlock();
    owner_->ForgetWait(id_);
    // The listener leaves before the caller hears the result, unless a LeaveTogether scope on this
    // thread defers it.
    if (remove) remove();
    if (done) done(result);
  }

  // A plain pointer: the Waits must outlive its waiters, which use its signals, timers and pool.
  Waits* const owner_;
  const uint64_t id_;
  const std::string workspace_;
  const std::string agent_;
  const std::string wake_;
  const base::Duration timeout_;
  std::function<bool()> done_;
  std::function<void(bool)> finish_;
  const Executor run_;

  // Guards the phase, flags, timer ids and signal registration below.
  mutable std::mutex mu_;
  Phase phase_ = Phase::kChecking;
  bool deadline_hit_ = false;
  bool cancelled_ = false;
  std::shared_ptr<base::ChangeSignal> signal_;
  base::ChangeSignal::CallbackID signal_callback_ = 0;
  base::TimerQueue::TimerID deadline_timer_ = 0;
  base::TimerQueue::TimerID recheck_timer_ = 0;
  std::function<void()> remove_;
  std::optional<std::stop_callback<std::function<void()>>> stop_callback_;
  std::shared_ptr<AsyncWaiter> self_;  // keeps a parked wait alive until it finishes
};

std::shared_ptr<PendingWait> Waits::WaitAsync(std::stop_token stop, std::string workspace,
                                              std::string agent, std::string wake,
                                              base::Duration timeout, std::function<bool()> done,
                                              std::function<void(bool)> finish, Executor run) {
  std::shared_ptr<AsyncWaiter> waiter;
  {
    std::lock_guard lock(waits_mu_);
    const uint64_t id = ++wait_seq_;
    waiter = std::make_shared<AsyncWaiter>(this, id, std::move(workspace), std::move(agent),
                                           std::move(wake), ClampTimeout(timeout), std::move(done),
                                           std::move(finish), std::move(run));
    waits_.emplace(id, waiter);
  }
  // Started after waits_mu_ is released: with an inline executor the wait can finish within Start,
  // and ForgetWait takes that lock.
  waiter->Start(std::move(stop));
  return waiter;
}

// Cancels the waits known at this moment without blocking on running checks; those finish when
// their check returns.
void Waits::EndWaits() {
  std::vector<std::shared_ptr<AsyncWaiter>> pending;
  {
    std::lock_guard lock(waits_mu_);
    for (auto& [id, w] : waits_) {
      if (auto p = w.lock()) pending.push_back(std::move(p));
    }
  }
  // Cancel can reach ForgetWait, which locks waits_mu_ and erases from waits_, so it must run
  // outside both the lock and the loop over the map.
  for (auto& p : pending) p->Cancel();
}

base::TaskPool& Waits::checkPool() {
  return core_.checks();
}

base::TimerQueue& Waits::timers() {
  return core_.timers();
}

void Waits::ForgetWait(uint64_t id) {
  std::lock_guard lock(waits_mu_);
  waits_.erase(id);
}

}  // namespace palvero::store
