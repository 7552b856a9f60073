#include "shim/entry.h"

#include <signal.h>

#include <cstdio>
#include <map>
#include <regex>

#include "base/path.h"
#include "gtest/gtest.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/process.h"
#include "testing/eventually.h"
#include "testing/program.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::shim {
namespace {

TEST(ModeTest, FirstArgumentThatIsNoOption) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"mcp"}, "mcp"},
      {{"--log-level", "debug", "mcp"}, "mcp"},
      {{"--log-level", "mcp", "watch", "--session", "c1"}, "watch"},
      {{"--log-level=debug", "-v", "watch"}, "watch"},
      {{"serve", "mcp"}, "serve"},
      {{"--log-level", "debug"}, ""},
      {{"--log-level"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(TargetForTest, TheClientBesideTheShim) {
  EXPECT_EQ(TargetFor("/opt/palvero/palvero-shim"), "/opt/palvero/palvero-client");
  EXPECT_EQ(TargetFor("/opt/palvero/palvero-shim.exe"), "/opt/palvero/palvero-client.exe");
}

TEST(OpenLogTest, TimedLinesAppendedToTheShimsFile) {
  testing::TempDir dir;
  testing::SetUmask(022);
  auto log = OpenLog(dir / "home");
  ASSERT_TRUE(log);
  log("first");
  log("second line");
  const std::string path = dir / base::Sprintf("home/logs/shim-p%d.log", os::ProcessID());
  EXPECT_TRUE(std::regex_match(testing::TempDir::ReadPath(path),
                               std::regex(R"(\d\d:\d\d:\d\d first\n\d\d:\d\d:\d\d second line\n)")))
      << testing::TempDir::ReadPath(path);
  EXPECT_EQ(testing::TempDir::Mode(dir / "home/logs"), 0755);
  EXPECT_EQ(testing::TempDir::Mode(path), 0644);
  // A second log of the same process goes on in the same file.
  OpenLog(dir / "home")("third");
  EXPECT_NE(testing::TempDir::ReadPath(path).find(" third\n"), std::string::npos);

  dir.Write("file-home", "");
  EXPECT_FALSE(OpenLog(dir / "file-home")) << "no log where no folder can be made";
}

std::string Shim() {
  return testing::BinDir() + "/palvero-shim";
}

TEST(ShimProgramTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--log-level", "debug"}, {"--log-level", "mcp"}, {"serve"}, {"hook", "mcp"}};
  for (const auto& args : cases) {
    auto ran = testing::RunProgram({.path = Shim(), .args = args, .env = {{"PATH", "/usr/bin"}}});
    EXPECT_EQ(ran.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(ran.err, std::string(kUsage) + "\n") << ::testing::PrintToString(args);
    EXPECT_EQ(ran.out, "");
  }
}

// A target that cannot be made absolute (the working folder is gone) stops the shim before
// it starts anything: exit code 1, the error on standard error and in the log.
TEST(ShimProgramTest, StartFailure) {
  testing::TempDir dir;
  auto ran = testing::RunProgram(
      {.path = "/bin/sh",
       .args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$SHIM\" mcp"},
       .env = {{"SHIM", Shim()},
               {"PALVERO_HOME", dir / "home"},
               {"PALVERO_SHIM_TARGET", "palvero-client"}},
       .dir = dir.path()});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(ran.err, "palvero-shim: getwd: no such file or directory\n");
  const std::string log =
      testing::TempDir::ReadPath(dir / base::Sprintf("home/logs/shim-p%d.log", ran.pid));
  EXPECT_NE(log.find(" shim failed error=getwd: no such file or directory\n"), std::string::npos)
      << log;
  EXPECT_FALSE(os::Stat(dir / "home/run").has_value()) << "nothing was started";
}

// The process's state letter from /proc ("R", "S", "Z"...), empty once it is gone.
std::string State(int pid) {
  const std::string stat = testing::TempDir::ReadPath(base::Sprintf("/proc/%d/stat", pid));
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// The processes whose parent is `pid`, from /proc.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  auto entries = os::ListDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::TempDir::ReadPath("/proc/" + e.name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then the parent's ID.
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == pid) {
      out.push_back(std::stoi(e.name));
    }
  }
  return out;
}

// A client home and a build of the test client as the installed client.
struct ShimHome {
  testing::TempDir dir;
  std::string target = dir / "bin/palvero-client";
  explicit ShimHome(std::string_view build = "name=a") {
    dir.Write("bin/palvero-client", testing::TempDir::ReadPath(PALVERO_SHIM_TEST_CLIENT) +
                                        "\n#palvero-test-build " + std::string(build) + "\n");
    (void)os::Chmod(target, 0755);
  }
  std::map<std::string, std::string> Env() const {
    return {
        {"PATH", "/usr/bin:/bin"}, {"PALVERO_HOME", dir / "home"}, {"PALVERO_SHIM_TARGET", target}};
  }
};

// However the shim ends, even by SIGKILL, which gives it no chance to act, no client it
// started stays running: also clients that would outlive the end of their input and never
// write again (so no broken pipe ends them either).
TEST(ShimProgramTest, KilledShimLeavesNoChild) {
  struct Case {
    std::vector<std::string> args;
    std::string build, input, output;
  } cases[] = {
      {{"mcp"},
       "name=a linger",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
       "\n",
       R"("id":1,"result")"},
      {{"watch", "--session", "c1"}, "name=a lines=1", "", "palvero tick 1 from a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ShimHome home(c.build);
    testing::Program shim({.path = Shim(), .args = c.args, .env = home.Env()});
    ASSERT_TRUE(shim.started()) << shim.start_error();
    ASSERT_TRUE(shim.Write(c.input));
    ASSERT_TRUE(shim.WaitForOut(c.output)) << shim.out() << shim.err();
    const std::vector<int> children = ChildrenOf(shim.pid());
    ASSERT_EQ(children.size(), 1u);
    const std::string exe = *os::ReadLink(base::Sprintf("/proc/%d/exe", children[0]));
    EXPECT_TRUE(exe.starts_with(home.dir / "home/run/palvero-client-")) << exe;

    shim.Signal(SIGKILL);
    EXPECT_EQ(shim.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(testing::Eventually([&] {
      const std::string s = State(children[0]);
      return s.empty() || s == "Z";
    })) << "child "
        << children[0] << " is " << State(children[0]);
  }
}

// A shim whose parent went away ends at its next check.
TEST(ShimProgramTest, EndsWhenItsParentDoes) {
  ShimHome home;
  auto env = home.Env();
  env["SHIM"] = Shim();
  // The parent starts the shim and ends soon after.
  testing::Program parent({.path = "/bin/sh",
                           .args = {"-c", "\"$SHIM\" watch --session c1 & echo $!; sleep 1"},
                           .env = env,
                           .input = testing::Input::kNull});
  ASSERT_TRUE(parent.WaitForOut("\n"));
  const int pid = std::stoi(parent.out());
  EXPECT_EQ(parent.Wait(), 0);
  const std::string log = home.dir / base::Sprintf("home/logs/shim-p%d.log", pid);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return testing::TempDir::ReadPath(log).find("shim exit reason=parent exited") !=
               std::string::npos;
      },
      std::chrono::seconds(40)))
      << testing::TempDir::ReadPath(log);
  EXPECT_TRUE(testing::Eventually([&] {
    const std::string s = State(pid);
    return s.empty() || s == "Z";
  }));
}

}  // namespace
}  // namespace palvero::shim
