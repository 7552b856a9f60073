#include "transfer/watchdog.h"

#include <mutex>

#include "base/timers.h"

namespace palvero::transfer {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One timer thread serves every watchdog of the process.
base::TimerQueue& Timers() {
  static base::TimerQueue* timers = new base::TimerQueue();
  return *timers;
}

}  // namespace

// Shared with the timer's callback, which may run after the watchdog is gone.
struct Watchdog::State {
  std::atomic<int64_t> limit_ns{0};
  std::atomic<int64_t> deadline_ns{0};  // last sign of life plus the limit
  std::atomic<bool> fired{false};
  std::mutex mu;
  bool stopped = false;              // guarded by mu
  int64_t scheduled_ns = 0;          // guarded by mu: when the pending timer runs
  base::TimerQueue::TimerID id = 0;  // guarded by mu
  base::LinkedStop* stop = nullptr;  // guarded by mu; valid while not stopped

  // Runs on the timer thread: fires when the deadline passed, else looks again at the
  // deadline, which signs of life have moved on meanwhile.
  static void Check(const std::shared_ptr<State>& self) {
    std::lock_guard lock(self->mu);
    if (self->stopped) return;
    const int64_t now = NowNanos();
    const int64_t deadline = self->deadline_ns.load();
    if (now >= deadline) {
      self->fired.store(true);
      self->stop->Stop();
      self->stopped = true;
      return;
    }
    self->ScheduleLocked(self, deadline, now);
  }

  void ScheduleLocked(const std::shared_ptr<State>& self, int64_t at, int64_t now) {
    scheduled_ns = at;
    id = Timers().After(std::chrono::nanoseconds(at - now), [self] { Check(self); });
  }
};

Watchdog::Watchdog(std::stop_token parent, base::Duration limit)
    : stop_(std::move(parent)), state_(std::make_shared<State>()) {
  state_->stop = &stop_;
  Restart(limit);
}

Watchdog::~Watchdog() {
  Stop();
}

void Watchdog::Alive() {
  state_->deadline_ns.store(NowNanos() + state_->limit_ns.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
}

void Watchdog::Restart(base::Duration limit) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  const int64_t now = NowNanos();
  state_->limit_ns.store(ns);
  state_->deadline_ns.store(now + ns);
  // A pending check later than the new deadline would fire late: look earlier.
  if (state_->id != 0 && state_->scheduled_ns <= now + ns) return;
  if (state_->id != 0) Timers().Cancel(state_->id);
  state_->ScheduleLocked(state_, now + ns, now);
}

void Watchdog::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->id != 0) Timers().Cancel(state_->id);
}

bool Watchdog::fired() const {
  return state_->fired.load();
}

}  // namespace palvero::transfer
