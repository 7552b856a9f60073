/*
 * Checks the program runner against real /bin/sh children. The first test runs short scripts to
 * their end and compares code and outputs; the second drives live programs through input, signals,
 * a missed bound and destruction.
 */
#include "testing/program.h"

#include <signal.h>

#include "gtest/gtest.h"
#include "os/process.h"
#include "testing/temp_dir.h"

namespace palvero::testing {
namespace {

// The environment holds just these two variables, which lets a case show that HOME isn't passed on
// from the test process.
ProgramOptions Shell(const std::string& line, Input input = Input::kPipe) {
  ProgramOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", line};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"GIVEN", "yes"}};
  o.input = input;
  return o;
}

TEST(RunTest, OutputsCodeAndInputKinds) {
  TempDir dir;
  struct Case {
    std::string name;
    ProgramOptions options;
    int code;
    std::string out, err;
  } cases[] = {
      {"both outputs and the code", Shell("echo out; echo err >&2; exit 4"), 4, "out\n", "err\n"},
      {"only the given environment", Shell("echo \"$GIVEN ${HOME-none}\""), 0, "yes none\n", ""},
      {"empty input from a pipe", Shell("cat; echo end"), 0, "end\n", ""},
      {"no input", Shell("cat; echo end", Input::kNull), 0, "end\n", ""},
      {"a terminal", Shell("test -t 0 && echo tty", Input::kTerminal), 0, "tty\n", ""},
      {"a signal", Shell("kill -TERM $$"), 128 + SIGTERM, "", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunProgram(c.options);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_GT(o.pid, 0);
  }
  ProgramOptions in_dir = Shell("pwd");
  in_dir.dir = dir.path();
  EXPECT_EQ(RunProgram(in_dir).out, dir.path() + "\n");

  ProgramOptions missing;
  missing.path = dir / "none";
  Outcome none = RunProgram(missing);
  // A program that can't be executed never starts, so the code stays at its default and the start
  // error arrives in err.
  EXPECT_EQ(none.code, -1);
  EXPECT_EQ(none.err, "exec " + dir / "none" + ": no such file or directory");
}

TEST(ProgramTest, TalksWaitsAndIsKilledWhenDropped) {
  Program p(Shell("while read line; do echo \"got $line\" >&2; done; echo done"));
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.Write("one\n"));
  EXPECT_TRUE(p.WaitForErr("got one"));
  // The script prints "done" only after its loop meets the end of input, so standard output is
  // still empty while the pipe is open.
  EXPECT_EQ(p.out(), "");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.out(), "done\n");
  EXPECT_EQ(p.status().code, 0);

  // With exec, sleep takes over the shell's process, so signals and kills reach it directly.
  Program quiet(Shell("echo ready; exec sleep 60"));
  ASSERT_TRUE(quiet.WaitForOut("ready"));
  EXPECT_FALSE(quiet.WaitForErr("never", std::chrono::milliseconds(10)));
  EXPECT_EQ(quiet.Wait(std::chrono::milliseconds(10)), -1) << "killed at the bound";
  // Wait returns before storing a status when the bound passes, so this is still the initial
  // value.
  EXPECT_EQ(quiet.status().signal, 0);

  Program stopped(Shell("echo ready; exec sleep 60"));
  // Seeing "ready" proves the shell is running before the signal is sent.
  ASSERT_TRUE(stopped.WaitForOut("ready"));
  stopped.Signal(SIGINT);
  EXPECT_EQ(stopped.Wait(), 128 + SIGINT);

  // Kept outside the block, since the program object is gone when the process is checked.
  int pid = 0;
  {
    Program dropped(Shell("exec sleep 60"));
    pid = dropped.pid();
  }
  EXPECT_TRUE(Eventually([&] { return !os::ProcessAlive(pid); }));
}

}  // namespace
}  // namespace palvero::testing
