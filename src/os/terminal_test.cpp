/*
 * Tests reading a secret from pseudo-terminals and pipes: echo goes off for the read and comes
 * back after it, also when a signal cuts it short. The terminal cases run the blocking
 * ReadSecretLine on another thread or in a child process and wait for echo to go off before they
 * type or send a signal. By then the signal handlers are in place, because ReadSecretLine installs
 * them before it touches the echo.
 */
#include "os/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/signals.h"
#include "testing/system.h"

namespace palvero::os {
namespace {

struct Pty {
  UniqueFd master, slave;
};

// Failure is recorded with EXPECT and an empty pair returned, as ASSERT works only in functions
// returning void.
Pty OpenPty() {
  auto pty = OpenPseudoTerminal();
  EXPECT_TRUE(pty) << pty.error().message();
  if (!pty) return {};
  return {std::move(pty->controller), std::move(pty->terminal)};
}

// Waits (bounded) until the reader has switched echo off, i.e. it is waiting for input.
bool WaitEchoOff(int fd) {
  // 500 tries 10 ms apart: gives up after about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (!EchoOn(fd)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Non-blocking mode makes the last read fail instead of hanging once the queue is empty; the old
// flags are then put back.
std::string Drain(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

TEST(IsattyTest, OnlyTerminalsCount) {
  Pty pty = OpenPty();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_TRUE(Isatty(pty.slave.get()));
  EXPECT_FALSE(Isatty(r.get()));
  EXPECT_FALSE(Isatty(-1));
  EXPECT_FALSE(Isatty(1000));
}

TEST(ReadSecretLineTest, ReadsWithoutEchoAndRestores) {
  Pty pty = OpenPty();
  ASSERT_TRUE(EchoOn(pty.slave.get()));
  auto reader = std::async(std::launch::async, [&] { return ReadSecretLine(pty.slave.get()); });
  ASSERT_TRUE(WaitEchoOff(pty.slave.get()));
  ASSERT_TRUE(WriteAll(pty.master.get(), "hunter2\n"));
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hunter2");
  EXPECT_TRUE(EchoOn(pty.slave.get()));
  // Echoed input would come back on the master side.
  EXPECT_EQ(Drain(pty.master.get()).find("hunter2"), std::string::npos) << "the secret was echoed";
}

TEST(ReadSecretLineTest, PipeInputAndEndOfInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.get(), "first\nsecond"));
  w.Reset();
  auto first = ReadSecretLine(r.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  // The first call reads byte by byte and stops at the line break, so the rest is still in the
  // pipe.
  auto second = ReadSecretLine(r.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
}

TEST(ReadSecretLineTest, SignalRestoresTerminalAndReachesThePreviousHandler) {
  Pty pty = OpenPty();
  auto signals = ShutdownSignals::Install();
  ASSERT_TRUE(signals) << signals.error().message();
  auto reader = std::async(std::launch::async, [&] { return ReadSecretLine(pty.slave.get()); });
  ASSERT_TRUE(WaitEchoOff(pty.slave.get()));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrInterrupted));
  EXPECT_TRUE(EchoOn(pty.slave.get()));
  for (int i = 0; i < 500 && !(*signals)->token().stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE((*signals)->token().stop_requested());
  EXPECT_EQ((*signals)->signal(), SIGINT);
}

TEST(ReadSecretLineTest, DefaultActionStillEndsTheProcessWithEchoRestored) {
  Pty pty = OpenPty();
  // The signal goes to a child, since its default action would end the test process too.
  testing::ForkedChild child([&] {
    ::signal(SIGTERM, SIG_DFL);
    auto r = ReadSecretLine(pty.slave.get());
    return r ? 0 : 1;
  });
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(WaitEchoOff(pty.slave.get()));
  child.Signal(SIGTERM);
  child.Wait();
  // Death by SIGTERM shows that the old action was put back before the signal was raised again.
  EXPECT_EQ(child.status().signal, SIGTERM);
  EXPECT_TRUE(EchoOn(pty.slave.get()));
}

}  // namespace
}  // namespace palvero::os
