#include "os/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/system.h"

namespace palvero::os {
namespace {

bool WaitStopped(const std::stop_token& token) {
  for (int i = 0; i < 500 && !token.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return token.stop_requested();
}

TEST(ShutdownSignalsTest, FirstSignalStopsTheToken) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto s = ShutdownSignals::Install();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->token().stop_requested());
    EXPECT_EQ((*s)->signal(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(WaitStopped((*s)->token())) << sig;
    EXPECT_EQ((*s)->signal(), sig);
  }
}

TEST(ShutdownSignalsTest, OneAtATime) {
  auto first = ShutdownSignals::Install();
  ASSERT_TRUE(first);
  EXPECT_FALSE(ShutdownSignals::Install());
  first->reset();
  EXPECT_TRUE(ShutdownSignals::Install()) << "free again once the first is gone";
}

TEST(ShutdownSignalsTest, PreviousHandlerComesBack) {
  struct sigaction before;
  ::sigaction(SIGHUP, nullptr, &before);
  {
    auto s = ShutdownSignals::Install();
    ASSERT_TRUE(s);
  }
  struct sigaction after;
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// A second signal ends the process at once, with 128 plus the signal number.
TEST(ShutdownSignalsTest, SecondSignalExitsAtOnce) {
  struct Case {
    int first, second, code;
  } cases[] = {{SIGTERM, SIGTERM, 143}, {SIGTERM, SIGINT, 130}, {SIGINT, SIGHUP, 129}};
  for (const auto& c : cases) {
    PipeEnds ready = *Pipe();
    testing::ForkedChild child([&] {
      auto s = ShutdownSignals::Install();
      if (!s) return 90;
      if (!WriteAll(ready.write.get(), "r")) return 91;
      if (!WaitStopped((*s)->token())) return 92;
      if (!WriteAll(ready.write.get(), "s")) return 93;
      // Ignore the request to stop; only the second signal may end us.
      std::this_thread::sleep_for(std::chrono::seconds(10));
      return 0;
    });
    ASSERT_GT(child.pid(), 0);
    ready.write.Reset();
    char b = 0;
    ASSERT_EQ(*ReadSome(ready.read.get(), &b, 1), 1u);
    ASSERT_EQ(b, 'r');
    child.Signal(c.first);
    ASSERT_EQ(*ReadSome(ready.read.get(), &b, 1), 1u);
    ASSERT_EQ(b, 's');
    child.Signal(c.second);
    EXPECT_EQ(child.Wait(), c.code);
    EXPECT_EQ(child.status().signal, 0) << "exited with the code, not killed by the signal";
  }
}

// Under the guard a write to a pipe nobody reads fails and the process lives on, also after
// the guard is gone; without it the same write ends the process.
TEST(BrokenPipeGuardTest, TurnsTheSignalIntoAnErrorWhileItLives) {
  const int code = testing::RunInChild([] {
    PipeEnds pipe = *Pipe();
    pipe.read.Reset();
    {
      BrokenPipeGuard guard;
      auto wrote = WriteAll(pipe.write.get(), "x");
      if (wrote || !base::IsErrno(wrote.error(), EPIPE)) return 1;
    }
    (void)WriteAll(pipe.write.get(), "x");
    return 2;
  });
  EXPECT_EQ(code, 128 + SIGPIPE) << "1: the write did not fail with EPIPE; 2: no signal after";
}

}  // namespace
}  // namespace palvero::os
