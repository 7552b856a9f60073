#include "base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace palvero::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(SleepFor, RunsOutOrStops) {
  std::stop_source running;
  EXPECT_TRUE(SleepFor(running.get_token(), milliseconds(5)));
  EXPECT_TRUE(SleepFor(running.get_token(), Duration::zero()));
  EXPECT_TRUE(SleepFor(std::stop_token(), milliseconds(1)));  // a token that never stops

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepFor(stopped.get_token(), hours(1)));
  EXPECT_FALSE(SleepFor(stopped.get_token(), Duration::zero()));
}

TEST(SleepFor, WakesWhenStoppedWhileAsleep) {
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(10));
    source.request_stop();
  });
  // Would sleep for the longest duration there is; the stop ends it.
  EXPECT_FALSE(SleepFor(source.get_token(), Duration::max()));
  stopper.join();
}

TEST(LinkedStop, FollowsEitherParent) {
  for (int which = 0; which < 2; ++which) {
    std::stop_source a, b;
    LinkedStop linked(a.get_token(), b.get_token());
    EXPECT_FALSE(linked.token().stop_requested());
    (which == 0 ? a : b).request_stop();
    EXPECT_TRUE(linked.token().stop_requested()) << which;
  }
}

TEST(LinkedStop, StopsOnlyItself) {
  std::stop_source parent;
  LinkedStop linked(parent.get_token());
  linked.Stop();
  EXPECT_TRUE(linked.token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());

  LinkedStop alone;
  EXPECT_FALSE(alone.token().stop_requested());
  alone.Stop();
  EXPECT_TRUE(alone.token().stop_requested());
}

TEST(LinkedStop, ParentAlreadyStoppedOrOutlived) {
  std::stop_source parent;
  parent.request_stop();
  LinkedStop linked(parent.get_token());
  EXPECT_TRUE(linked.token().stop_requested());

  std::stop_source later;
  { LinkedStop gone(later.get_token()); }
  later.request_stop();  // the link is gone with its owner; nothing is touched

  // A waiter on the linked token wakes when the parent stops.
  std::stop_source server;
  LinkedStop request(server.get_token(), std::stop_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(5));
    server.request_stop();
  });
  EXPECT_FALSE(SleepFor(request.token(), hours(1)));
  stopper.join();
}

}  // namespace
}  // namespace palvero::base
