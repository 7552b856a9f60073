#include "os/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"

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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      auto s = ShutdownSignals::Install();
      if (!s) ::_exit(90);
      char b = 'r';
      if (::write(ready[1], &b, 1) != 1) ::_exit(91);
      if (!WaitStopped((*s)->token())) ::_exit(92);
      b = 's';
      if (::write(ready[1], &b, 1) != 1) ::_exit(93);
      // Ignore the request to stop; only the second signal may end us.
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 'r');
    ::kill(child, c.first);
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 's');
    ::kill(child, c.second);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
  }
}

}  // namespace
}  // namespace palvero::os
