#include "base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace palvero::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire within a test.
constexpr Duration kNever = std::chrono::hours(1);

// Polls a condition with a generous bound; false when it never held.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(TimerQueueTest, RunsByDeadlineAndCancelledTimersNever) {
  TimerQueue timers;
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
    };
  };
  auto late = timers.After(30ms, add(3));
  timers.After(20ms, add(2));
  auto cancelled = timers.After(10ms, add(99));
  timers.Post(add(1));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_FALSE(timers.Cancel(late));  // it ran
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueueTest, StopDropsPendingTimers) {
  std::atomic<int> ran{0};
  {
    TimerQueue timers;
    for (int i = 0; i < 1000; ++i) timers.After(kNever, [&] { ++ran; });
    EXPECT_EQ(timers.pending(), 1000u);
    timers.Stop();
    EXPECT_EQ(timers.After(0ms, [&] { ++ran; }), 0u);
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskPoolTest, EveryTaskRunsEvenAfterStop) {
  std::atomic<int> ran{0};
  TaskPool pool(3);
  for (int i = 0; i < 500; ++i) pool.Post([&] { ++ran; });
  pool.Stop();
  EXPECT_EQ(ran.load(), 500);
  pool.Post([&] { ++ran; });
  EXPECT_EQ(ran.load(), 501);
}

// Busy threads are not signalled for new tasks: a task posted while every thread is busy, or
// while the threads are asleep, must still run without a later post or a stop.
TEST(TaskPoolTest, TasksPostedToBusyAndSleepingThreadsAllRun) {
  std::atomic<int> ran{0};
  TaskPool pool(3);
  int expected = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < 10; ++i) {
          pool.Post([&, slow = (i % 4 == p)] {
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
            ++ran;
          });
        }
      });
    }
    for (auto& t : posters) t.join();
    expected += 4 * 10;
    ASSERT_TRUE(Eventually([&] { return ran.load() == expected; }))
        << "round " << round << ": " << ran.load() << " of " << expected;
    std::this_thread::sleep_for(1ms);  // every thread goes back to sleep
  }
}

}  // namespace
}  // namespace palvero::base
