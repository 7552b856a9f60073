#include "os/stdin_watch.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace palvero::os {
namespace {

bool WaitTrue(const std::atomic<bool>& flag) {
  for (int i = 0; i < 3000 && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

TEST(StdinWatcherTest, CallsBackOnceTheInputEnds) {
  PipeEnds pipe = *Pipe();
  std::atomic<bool> ended{false};
  std::atomic<int> calls{0};
  StdinWatcher watcher(
      [&] {
        ++calls;
        ended = true;
      },
      pipe.read.get());
  ASSERT_TRUE(watcher.Start());
  // Input is read and dropped; only its end counts.
  ASSERT_TRUE(WriteAll(pipe.write.get(), std::string(100000, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  pipe.write.Reset();
  EXPECT_TRUE(WaitTrue(ended));
  EXPECT_EQ(calls, 1);
}

TEST(StdinWatcherTest, DestroyedBeforeTheEndNeverCallsBack) {
  PipeEnds pipe = *Pipe();
  std::atomic<bool> called{false};
  {
    StdinWatcher watcher([&] { called = true; }, pipe.read.get());
    ASSERT_TRUE(watcher.Start());
  }
  pipe.write.Reset();
  EXPECT_FALSE(called);
  // Never started: nothing to stop.
  StdinWatcher idle([&] { called = true; });
}

}  // namespace
}  // namespace palvero::os
