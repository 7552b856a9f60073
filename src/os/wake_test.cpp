#include "os/wake.h"

#include <gtest/gtest.h>

#include <thread>

namespace palvero::os {
namespace {

TEST(WakerTest, AWaitEndsWithInputOrWithTheWaker) {
  auto waker = Waker::Make();
  ASSERT_TRUE(waker) << waker.error().message();
  auto input = Pipe();
  ASSERT_TRUE(input);

  ASSERT_TRUE(WriteAll(input->write.get(), "x"));
  EXPECT_EQ(WaitReadable(input->read.get(), *waker), Readiness::kReadable);

  // Raised from another thread while the wait runs, and raised for good after that.
  char c;
  ASSERT_EQ(ReadSome(input->read.get(), &c, 1), 1u);
  std::thread raise([&] { waker->Wake(); });
  EXPECT_EQ(WaitReadable(input->read.get(), *waker), Readiness::kWoken);
  raise.join();
  ASSERT_TRUE(WriteAll(input->write.get(), "y"));
  EXPECT_EQ(WaitReadable(input->read.get(), *waker), Readiness::kWoken) << "the waker comes first";

  // The end of input is readable too: the read then says so.
  auto other = Waker::Make();
  input->write.Reset();
  EXPECT_EQ(WaitReadable(input->read.get(), *other), Readiness::kReadable);
}

TEST(WakerTest, RaisingNeverBlocks) {
  auto waker = Waker::Make();
  ASSERT_TRUE(waker);
  // Far more than a pipe holds.
  for (int i = 0; i < 200000; ++i) waker->Wake();
  auto input = Pipe();
  EXPECT_EQ(WaitReadable(input->read.get(), *waker), Readiness::kWoken);
}

TEST(ReadableAmongTest, GivesThePositionsWithInput) {
  PipeEnds quiet = *Pipe();
  PipeEnds talking = *Pipe();
  PipeEnds ended = *Pipe();
  ASSERT_TRUE(WriteAll(talking.write.get(), "x"));
  ended.write.Reset();
  const int fds[] = {quiet.read.get(), -1, talking.read.get(), ended.read.get()};
  EXPECT_EQ(ReadableAmong(fds, std::chrono::milliseconds(1000)), (std::vector<size_t>{2, 3}));
  const int none[] = {quiet.read.get(), -1};
  EXPECT_EQ(ReadableAmong(none, std::chrono::milliseconds(1)), std::vector<size_t>{});
}

}  // namespace
}  // namespace palvero::os
