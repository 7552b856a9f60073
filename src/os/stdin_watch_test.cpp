#include "os/stdin_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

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

// Whatever the input is (a pipe written in pieces, a plain file), every byte arrives once and
// in order, in pieces no larger than asked for, and the end is told once after the last one.
TEST(InputReaderTest, HandsOverEveryByteThenTheEnd) {
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += "line " + std::to_string(i) + "\n";
  testing::TempDir dir;
  dir.Write("input", sent);
  struct Case {
    const char* name;
    bool file;
  } cases[] = {{"pipe", false}, {"plain file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnds pipe = *Pipe();
    UniqueFd file = c.file ? *OpenRead(dir / "input") : UniqueFd();
    std::mutex mu;
    std::string got;
    size_t largest = 0;
    std::atomic<int> ends{0};
    std::atomic<bool> ended{false};
    InputReader reader(
        c.file ? file.get() : pipe.read.get(),
        [&](std::string_view piece) {
          std::lock_guard lock(mu);
          EXPECT_FALSE(ended) << "data after the end";
          got.append(piece);
          largest = std::max(largest, piece.size());
        },
        [&] {
          ++ends;
          ended = true;
        },
        1000);
    ASSERT_TRUE(reader.Start());
    if (!c.file) {
      for (size_t at = 0; at < sent.size(); at += 7777) {
        ASSERT_TRUE(WriteAll(pipe.write.get(), std::string_view(sent).substr(at, 7777)));
      }
      pipe.write.Reset();
    }
    ASSERT_TRUE(WaitTrue(ended));
    std::lock_guard lock(mu);
    EXPECT_EQ(got, sent);
    EXPECT_LE(largest, 1000u);
    EXPECT_EQ(ends, 1);
  }
}

}  // namespace
}  // namespace palvero::os
