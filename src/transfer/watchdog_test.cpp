/*
 * Runs the watchdog against the real clock and its timer thread, covering firing, being kept
 * quiet, a shortened limit and a parent's stop.
 */
#include "transfer/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.h"

namespace palvero::transfer {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, FiresWhenTheLimitPassesWithoutASignOfLife) {
  Watchdog dog({}, 50ms);
  EXPECT_TRUE(testing::Eventually([&] { return dog.token().stop_requested(); }));
  // Needs no wait of its own: the timer's check sets the flag before it stops the token.
  EXPECT_TRUE(dog.fired());
}

TEST(Watchdog, SignsOfLifeKeepItQuiet) {
  Watchdog dog({}, 1s);
  // Twice the limit in all, never near a limit's length without a sign.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    dog.Alive();
  }
  EXPECT_FALSE(dog.fired());
  EXPECT_FALSE(dog.token().stop_requested());
  dog.Stop();
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(dog.fired()) << "a stopped watchdog never fires";
}

TEST(Watchdog, AShorterLimitTakesOverAtOnce) {
  Watchdog dog({}, 1h);
  // The check pending an hour ahead has to be cancelled and scheduled anew, or nothing would fire
  // within the 5 s allowed.
  dog.Restart(50ms);
  EXPECT_TRUE(testing::Eventually([&] { return dog.fired(); }, 5s));
}

TEST(Watchdog, TheParentStopsItWithoutFiring) {
  std::stop_source parent;
  Watchdog dog(parent.get_token(), 1h);
  parent.request_stop();
  EXPECT_TRUE(dog.token().stop_requested());
  EXPECT_FALSE(dog.fired());
}

}  // namespace
}  // namespace palvero::transfer
