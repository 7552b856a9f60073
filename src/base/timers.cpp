#include "base/timers.h"

#include <algorithm>

namespace palvero::base {
namespace {

constexpr Duration kLongestDelay = std::chrono::hours(24 * 365);

}  // namespace

// TimerQueue

TimerQueue::TimerID TimerQueue::After(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  // Bounded so that the clock arithmetic cannot overflow; no caller waits a year.
  const Duration delay = std::clamp(d, Duration::zero(), kLongestDelay);
  const Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  const TimerID id = ++seq_;
  const bool first = queue_.empty() || at < queue_.begin()->first.first;
  queue_.emplace(std::make_pair(at, id), std::move(fn));
  index_.emplace(id, at);
  if (first) cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(TimerID id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_.erase(std::make_pair(it->second, id));
  index_.erase(it);
  return true;
}

size_t TimerQueue::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TimerQueue::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    index_.clear();
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // A Stop from a timer callback cannot join its own thread; it ends after the callback.
  if (t.joinable()) t.detach();
}

void TimerQueue::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may go (cancelled, or the queue stopped) while this thread sleeps.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    index_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // captured state goes before the lock is taken again
    lock.lock();
  }
}

// TaskPool

void TaskPool::Post(std::function<void()> fn) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      if (threads_.empty()) {
        for (int i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
      }
      tasks_.push_back(std::move(fn));
      // Posts come in bursts (one change posts a task for every parked wait at once): busy
      // threads take the next task without being woken, so only a sleeping thread is
      // signalled.
      queued = true;
      wake = idle_ > 0;
    }
  }
  if (wake) cv_.notify_one();
  if (!queued) fn();
}

void TaskPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Tasks left when the pool never started or after the threads ended.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    fn();
  }
}

void TaskPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopped_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
      continue;
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace palvero::base
