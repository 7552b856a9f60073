#include "base/change_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace palvero::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to pass within a test.
constexpr Duration kNever = std::chrono::hours(1);

TEST(ChangeSignalTest, RaiseRunsEveryCallbackOnceAndWakesBlockedWaiters) {
  ChangeSignal signal;
  int a = 0, b = 0, removed = 0;
  signal.OnRaise([&] { ++a; });
  auto id = signal.OnRaise([&] { ++removed; });
  signal.OnRaise([&] { ++b; });
  signal.Remove(id);
  EXPECT_EQ(signal.callbacks(), 2u);

  std::thread waiter([&] { EXPECT_TRUE(signal.WaitUntil({}, Clock::now() + kNever)); });
  signal.Raise();
  signal.Raise();
  waiter.join();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(signal.raised());
  // Too late to register: the caller is told and acts itself; fn is not run inline.
  bool ran = false;
  EXPECT_EQ(signal.OnRaise([&] { ran = true; }), 0u);
  EXPECT_FALSE(ran);
}

TEST(ChangeSignalTest, WaitEndsAtTheDeadlineOrTheStop) {
  ChangeSignal signal;
  EXPECT_FALSE(signal.WaitUntil({}, Clock::now() + 5ms));
  std::stop_source stop;
  std::thread waiter(
      [&] { EXPECT_FALSE(signal.WaitUntil(stop.get_token(), Clock::now() + kNever)); });
  stop.request_stop();
  waiter.join();
}

TEST(WakeSignalTest, HasRoomForOneSignal) {
  WakeSignal wake;
  EXPECT_FALSE(wake.TryTake());
  wake.Post();
  wake.Post();
  EXPECT_TRUE(wake.TryTake());
  EXPECT_FALSE(wake.TryTake());
  EXPECT_EQ(wake.Wait({}, 1ms), WakeSignal::WaitResult::kTimeout);
  wake.Post();
  EXPECT_EQ(wake.Wait({}, kNever), WakeSignal::WaitResult::kSignal);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(wake.Wait(stop.get_token(), kNever), WakeSignal::WaitResult::kStopped);
}

}  // namespace
}  // namespace palvero::base
