/*
 * Runs real programs through Spawn and checks what they received, how they ended and what became
 * of their own children. Most output checks go through RunShell, which wires a shell to two pipes
 * and collects its output and status. Tests about process groups have the shell print the ID of a
 * background sleep, then watch that grandchild with ProcessAlive. Waits for an end are bounded, so
 * a lost signal shows as a failed check well before the longer sleeps run out.
 */
#include "os/spawn.h"

#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/process.h"

namespace palvero::os {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a shell line with the given input; returns its exit status and output.
struct Ran {
  ExitStatus status;
  std::string out;
};
// Sets argv and the three streams itself, overwriting those in options; the environment and folder
// stay the caller's. The input is written whole before any output is read, so keep it small: a
// child blocked on a full output pipe would stop reading, and both sides would wait.
Ran RunShell(const std::string& line, SpawnOptions options = {}, std::string_view input = {}) {
  PipeEnds in = *Pipe();
  PipeEnds out = *Pipe();
  options.argv = {"/bin/sh", "-c", line};
  options.stdin_fd = in.read.get();
  options.stdout_fd = out.write.get();
  options.stderr_fd = out.write.get();
  auto child = Spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  in.read.Reset();
  // While this process holds a write end of the output pipe, the read below cannot see the end of
  // the stream.
  out.write.Reset();
  EXPECT_TRUE(WriteAll(in.write.get(), input));
  // Gives the child its end of input; without it "cat" would never finish.
  in.write.Reset();
  Ran ran;
  // Output is read before the wait, since a child that fills the pipe cannot exit until someone
  // drains it. At most 1 << 20 = 1048576 bytes are kept.
  ran.out = *ReadAtMost(out.read.get(), 1 << 20);
  ran.status = *child->Wait();
  return ran;
}

TEST(SpawnTest, ArgumentsEnvironmentFolderAndStreams) {
  // Output and error share one pipe, so "piped" and "done" arrive in the order written. In the
  // last case "$0" is the shell's own argv[0], as nothing follows the line in argv.
  struct Case {
    std::string name;
    std::string line;
    SpawnOptions options;
    std::string input;
    std::string out;
    int code;
  } cases[] = {
      {"exit code", "exit 3", {}, "", "", 3},
      {"input to output", "cat; echo done >&2", {}, "piped\n", "piped\ndone\n", 0},
      {"only the given environment",
       "echo \"$ONLY:${HOME-unset}\"",
       {.env = std::vector<std::string>{"ONLY=x"}},
       "",
       "x:unset\n",
       0},
      {"working folder", "pwd", {.dir = "/usr"}, "", "/usr\n", 0},
      {"arguments are not split by a shell", "printf '%s|' \"$0\"", {}, "", "/bin/sh|", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = RunShell(c.line, c.options, c.input);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.status.code, c.code);
    EXPECT_EQ(ran.status.signal, 0);
    EXPECT_EQ(ran.status.ShellCode(), c.code);
  }
  // Standard streams that are not given are /dev/null.
  SpawnOptions quiet;
  // /dev/null ends at once, so read leaves x empty, the test holds and echo succeeds into
  // /dev/null. The exit code 0 thus covers both input and output.
  quiet.argv = {"/bin/sh", "-c", "read x; test -z \"$x\" && echo gone"};
  auto child = Spawn(quiet);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait()->code, 0);
}

TEST(SpawnTest, ProgramsThatCannotStartFailTheSpawn) {
  const std::string dir = *MakeTempDir(TempDir() + "/os_spawn_test.");
  const std::string plain = dir + "/not-a-program";
  // Mode 0600 has no execute bit, so exec is refused with EACCES, even for root.
  ASSERT_TRUE(WriteAll(CreateNew(plain, 0600)->get(), "#!/bin/sh\n"));
  struct Case {
    SpawnOptions options;
    std::string error;
  } cases[] = {
      {{.argv = {"/nonexistent/program"}}, "exec /nonexistent/program: no such file or directory"},
      {{.argv = {plain}}, "exec " + plain + ": permission denied"},
      {{.argv = {"/bin/true"}, .dir = "/nonexistent"},
       "chdir /nonexistent: no such file or directory"},
      {{}, "spawn: no program"},
  };
  for (const Case& c : cases) {
    auto child = Spawn(c.options);
    ASSERT_FALSE(child) << c.error;
    EXPECT_EQ(child.error().message(), c.error);
  }
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(SpawnTest, SignalsWaitsAndKillsTheWholeGroup) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "60"};
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  // 20 ms against a sleep of 60 s: the wait succeeds but holds no status.
  auto early = child->WaitFor(milliseconds(20));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value()) << "still running";
  child->Signal(SIGTERM);
  auto ended = child->WaitFor(seconds(30));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGTERM);
  EXPECT_EQ((*ended)->ShellCode(), 128 + SIGTERM);
  EXPECT_FALSE(child->running());

  // A grandchild goes with its parent when the child is dropped.
  PipeEnds out = *Pipe();
  SpawnOptions parent;
  // $! is the ID of the background sleep, and wait keeps the shell alive as the group's leader
  // until the child is dropped.
  parent.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"};
  parent.stdout_fd = out.write.get();
  int grandchild = 0;
  {
    auto sh = Spawn(parent);
    ASSERT_TRUE(sh);
    out.write.Reset();
    // Read byte by byte up to the newline: the sleep inherits the write end, so reading to the end
    // of the stream would block until it finishes.
    std::string line;
    char c;
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    EXPECT_TRUE(ProcessAlive(grandchild));
  }
  bool gone = false;
  // The grandchild is not ours to reap. Once killed, it still counts as alive until the process
  // that adopted it reaps it, hence up to 3000 × 10 ms = 30 s of polling.
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !ProcessAlive(grandchild);
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived its group";
}

TEST(SpawnTest, ExitStatusText) {
  struct Case {
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{.code = 0}, "exit status 0"},
      {{.code = 3}, "exit status 3"},
      {{.signal = SIGKILL}, "signal: killed"},
      {{.signal = SIGTERM}, "signal: terminated"},
  };
  // The system's text is "Killed"; Text lowers only the first letter, 'K' (75) + 32 = 'k' (107).
  for (const Case& c : cases) EXPECT_EQ(c.status.Text(), c.text);
}

// The process descriptor tells an event loop that the child ended while the child stays
// unreaped, so its process ID cannot have gone to another process before the loop reaps it.
TEST(SpawnTest, ProcessDescriptorTellsTheEndBeforeTheReap) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_GE(child->pidfd(), 0) << "this kernel gives process descriptors";
  pollfd p{child->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_TRUE(child->running()) << "ended, not reaped";
  EXPECT_TRUE(ProcessAlive(child->pid())) << "the ID is still held";
  // A zero timeout still reaps, because WaitFor tries waitpid before it looks at the deadline.
  auto ended = child->WaitFor(milliseconds(0));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->code, 3);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(ProcessAlive(child->pid()));
}

TEST(SpawnTest, DieWithParentEndsTheChildWithItsThread) {
  // Declared outside the thread so that the handle outlives it. The move leaves started without a
  // process, so its destructor kills nothing, and the SIGKILL seen below comes from the end of the
  // thread.
  Child child;
  std::thread starter([&] {
    SpawnOptions options;
    options.argv = {"/bin/sleep", "60"};
    options.die_with_parent = true;
    auto started = Spawn(options);
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
  });
  starter.join();
  auto ended = child.WaitFor(seconds(30));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

// What the child started goes too when its group is signalled by its ID, also after the child
// itself was reaped.
TEST(SignalProcessGroupTest, ReachesEveryProcessOfTheGroup) {
  PipeEnds out = *Pipe();
  SpawnOptions options;
  // The grandchild says its ID and then sleeps; the child waits for it.
  options.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  options.stdout_fd = out.write.get();
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  out.write.Reset();
  char buf[32];
  const size_t n = *ReadSome(out.read.get(), buf, sizeof buf);
  // atoi stops at the newline after the ID and gives 0 when there are no digits, which the next
  // check catches.
  const int grandchild = std::atoi(std::string(buf, n).c_str());
  ASSERT_GT(grandchild, 0);

  SignalProcessGroup(0, SIGTERM);   // never the caller's own group
  SignalProcessGroup(-1, SIGTERM);  // nor every process
  // The child leads its own group, so its process ID is also the group's ID.
  SignalProcessGroup(child->pid(), SIGTERM);
  auto status = child->WaitFor(seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGTERM);
  // Waits up to 500 × 10 ms = 5 s, far less than the sleep of 30 s, so a grandchild that merely
  // finished its sleep cannot pass for a signalled one.
  for (int i = 0; i < 500 && ProcessAlive(grandchild); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(ProcessAlive(grandchild));
}

}  // namespace
}  // namespace palvero::os
