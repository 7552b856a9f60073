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

}  // namespace
}  // namespace palvero::os
