#pragma once

// Background machinery without a thread per task: one timer thread for many deadlines, and a
// small pool of threads that runs posted tasks. Both start their threads on first use, so an
// owner that never schedules anything costs no thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace palvero::base {

// Callbacks run one at a time on the timer thread, at or after their deadline, and must be
// quick: heavy work is handed elsewhere. A thousand pending timers cost a map entry each.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerID = uint64_t;  // 0 is never a timer

  TimerQueue() = default;
  ~TimerQueue() { Stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A negative or zero duration runs fn as soon as the thread gets to it. After Stop, nothing
  // is scheduled and 0 is returned.
  TimerID After(Duration d, std::function<void()> fn);
  // Runs fn soon on the timer thread.
  TimerID Post(std::function<void()> fn) { return After(Duration::zero(), std::move(fn)); }
  // True when the timer was pending and now never runs; false when it already ran, is
  // running, or was cancelled before.
  bool Cancel(TimerID id);
  // Ends the thread after the callback in progress; pending timers never run.
  void Stop();
  size_t pending() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, TimerID>, std::function<void()>> queue_;
  std::unordered_map<TimerID, Clock::time_point> index_;
  TimerID seq_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// A fixed number of threads running tasks in the order given. Every task given before Stop
// runs: Stop lets the threads finish the queue, then joins them.
class TaskPool {
 public:
  explicit TaskPool(int threads) : size_(threads) {}
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // After Stop the task runs at once on the calling thread, so no task is ever lost.
  void Post(std::function<void()> fn);
  void Stop();
  int size() const { return size_; }

 private:
  void Run();

  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;  // threads waiting for a task
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace palvero::base
