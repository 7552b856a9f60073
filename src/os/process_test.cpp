#include "os/process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/path.h"
#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/system.h"

namespace palvero::os {
namespace {

TEST(ProcessAliveTest, Cases) {
  struct Case {
    const char* name;
    int pid;
    bool alive;
  } cases[] = {
      {"self", ProcessID(), true},
      // Alive even when we may not signal it (EPERM when not root).
      {"init", 1, true},
      {"reaped child", testing::DeadPid(), false},
      // kill(0) and kill(-1) would address groups; never a live single process.
      {"zero", 0, false},
      {"negative", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessAlive(c.pid), c.alive) << c.name;
}

TEST(ProcessTest, ParentOfAChildIsThisProcess) {
  const int self = ProcessID();
  EXPECT_EQ(testing::RunInChild([self] { return ParentProcessID() == self ? 0 : 1; }), 0);
}

TEST(ProcessTest, ProgramArgumentsAreThoseAfterTheProgramName) {
  auto args = ProgramArguments();
  ASSERT_TRUE(args) << args.error().message();
  // What the test program's main was given, kept by the test framework.
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(*args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST(ProcessTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*exe, std::string(buf, static_cast<size_t>(n)));
}

TEST(ProcessTest, EnvironmentTellsUnsetFromEmpty) {
  Unsetenv("PALVERO_OS_TEST_VAR");
  EXPECT_FALSE(Getenv("PALVERO_OS_TEST_VAR").has_value());
  Setenv("PALVERO_OS_TEST_VAR", "");
  ASSERT_TRUE(Getenv("PALVERO_OS_TEST_VAR").has_value());
  EXPECT_EQ(*Getenv("PALVERO_OS_TEST_VAR"), "");
  Setenv("PALVERO_OS_TEST_VAR", "x y");
  EXPECT_EQ(GetenvOr("PALVERO_OS_TEST_VAR"), "x y");
  Unsetenv("PALVERO_OS_TEST_VAR");
  EXPECT_EQ(GetenvOr("PALVERO_OS_TEST_VAR"), "");
}

// The whole list as a child would inherit it: values with "=" and empty values intact.
TEST(ProcessTest, EnvironmentListsEveryVariable) {
  Setenv("PALVERO_OS_TEST_A", "x=y");
  Setenv("PALVERO_OS_TEST_B", "");
  const std::vector<std::string> env = Environment();
  Unsetenv("PALVERO_OS_TEST_A");
  Unsetenv("PALVERO_OS_TEST_B");
  EXPECT_EQ(std::count(env.begin(), env.end(), "PALVERO_OS_TEST_A=x=y"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "PALVERO_OS_TEST_B="), 1);
  const std::vector<std::string> after = Environment();
  EXPECT_EQ(std::count(after.begin(), after.end(), "PALVERO_OS_TEST_A=x=y"), 0);
}

// A process whose parent ends sees another parent: the answer is how a process tells that
// its parent has gone.
TEST(ProcessTest, ParentProcessIDChangesWhenTheParentEnds) {
  PipeEnds report = *Pipe();
  const int middle = testing::RunInChild([&] {
    const int me = ProcessID();
    PipeEnds seen = *Pipe();
    // Left running on purpose: it must outlive this process.
    new testing::ForkedChild([&] {
      (void)WriteAll(seen.write.get(), ParentProcessID() == me ? "y" : "n");
      for (int i = 0; i < 3000 && ParentProcessID() == me; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)WriteAll(report.write.get(), ParentProcessID() != me ? "gone" : "same");
      return 0;
    });
    char b = 0;
    return *ReadSome(seen.read.get(), &b, 1) == 1 && b == 'y' ? 0 : 1;
  });
  ASSERT_EQ(middle, 0) << "the child saw its parent first";
  report.write.Reset();
  EXPECT_EQ(*ReadAtMost(report.read.get(), 100), "gone");
}

TEST(ProcessTest, UserHomePrefersHome) {
  auto saved = Getenv("HOME");
  Setenv("HOME", "/some/where");
  auto home = UserHomeDir();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "/some/where");
  Setenv("HOME", "");
  auto from_db = UserHomeDir();
  ASSERT_TRUE(from_db) << from_db.error().message();
  EXPECT_FALSE(from_db->empty()) << "the user database names a home";
  if (saved)
    Setenv("HOME", *saved);
  else
    Unsetenv("HOME");
}

TEST(ProcessTest, WorkingDirAndHostname) {
  auto wd = WorkingDir();
  ASSERT_TRUE(wd);
  EXPECT_EQ(wd->front(), '/');
  auto host = Hostname();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
}

TEST(ProcessTest, RaisesTheOpenFileLimitToTheHardLimit) {
  // In a copy of the process, whose limits go with it.
  EXPECT_EQ(testing::RunInChild([] {
              struct rlimit lim {};
              if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 128) return 1;
              lim.rlim_cur = 64;
              if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
              auto raised = RaiseOpenFileLimit();
              if (!raised || *raised != lim.rlim_max) return 3;
              struct rlimit now {};
              if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != lim.rlim_max) return 4;
              // Already at the hard limit: nothing to do, the same answer.
              auto again = RaiseOpenFileLimit();
              return again && *again == lim.rlim_max ? 0 : 5;
            }),
            0);
}

TEST(AbsPathTest, AgainstTheWorkingFolder) {
  const std::string cwd = *WorkingDir();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"x/../y", base::CleanPath(cwd + "/y")},
      {"", base::CleanPath(cwd)},
  };
  for (const Case& c : cases) {
    auto got = AbsPath(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace palvero::os
