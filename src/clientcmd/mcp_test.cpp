/*
 * Tests the gateway command at three levels: its small helpers directly, the built program as a
 * child process on pipes, and runMCPIn inside the test process with a driver made for the purpose.
 * The process tests judge a run by its exit code and by the log file named after its process id,
 * so they wait for a start-up record before acting and read the final records after the exit. The
 * in-process tests configure the command through environment variables, which are shared by the
 * whole test program and are therefore cleared after each test.
 */
#include "clientcmd/mcp.h"

#include <signal.h>

#include <filesystem>
#include <future>

#include "base/json.h"
#include "drivers/testing_driver.h"
#include "gateway/testing_remote.h"
#include "gateway/tools.h"
#include "gtest/gtest.h"
#include "os/process.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "workspace/binding.h"

namespace palvero::clientcmd {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;
using namespace std::chrono_literals;

// Each row alters at most one field of the starting facts, so a failure points at the field that
// was missed or wrongly counted.
TEST(ExecutableFileChangedTest, AnyOfSizeTimeDeviceAndInode) {
  const os::FileInfo start{.type = os::FileType::kRegular,
                           .size = 100,
                           .mtime_ns = 1'000'000'000,
                           .device = 7,
                           .inode = 42};
  struct Case {
    const char* name;
    std::function<void(os::FileInfo&)> change;
    bool changed;
  } cases[] = {
      {"the same file", [](os::FileInfo&) {}, false},
      {"mode only", [](os::FileInfo& f) { f.mode = 0700; }, false},
      {"other size", [](os::FileInfo& f) { f.size = 101; }, true},
      {"other time", [](os::FileInfo& f) { f.mtime_ns += 1; }, true},
      // A copy that kept size and time, moved into place: only the file itself differs.
      {"other inode", [](os::FileInfo& f) { f.inode = 43; }, true},
      {"other device", [](os::FileInfo& f) { f.device = 8; }, true},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change out of the next.
    os::FileInfo now = start;
    c.change(now);
    EXPECT_EQ(executableFileChanged(start, now), c.changed) << c.name;
  }
}

// Covers the empty state as well: Take gives nothing until a reason is put. Then "executable
// unavailable" goes in first and must survive the later "executable changed".
TEST(ExitReasonTest, TheFirstReasonStays) {
  ExitReason r;
  EXPECT_FALSE(r.Take());
  r.Put(kReasonExecutableUnavailable);
  r.Put(kReasonExecutableChanged);
  EXPECT_EQ(r.Take(), std::string(kReasonExecutableUnavailable));
}

// `palvero-client mcp` as the shim starts it: a real process on pipes, with a client home and
// a project folder of its own, and a copy of the program when the test changes the file.
class MCPProcessTest : public ::testing::Test {
 protected:
  // The project folder must exist before Start, which makes it the child's working directory.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    fs::create_directories(project_);
  }

  // A copy of the client whose file the test may change; the built program stays as it is.
  std::string CopyProgram() {
    const std::string copy = root_ / "bin/palvero-client";
    fs::create_directories(root_ / "bin");
    fs::copy_file(testing::BinDir() + "/palvero-client", copy);
    return copy;
  }

  // HOME and PALVERO_HOME point into the temporary folder, so a run keeps away from the real
  // user's files. Entries in `env` replace these defaults, and an empty `program` means the built
  // one.
  std::unique_ptr<testing::Program> Start(std::map<std::string, std::string> env = {},
                                          std::string program = "",
                                          std::vector<std::string> args = {"mcp"}) {
    std::map<std::string, std::string> full = {{"HOME", root_ / "user"}, {"PALVERO_HOME", home_}};
    for (auto& [k, v] : env) full[k] = v;
    testing::ProgramOptions o;
    o.path = program.empty() ? testing::BinDir() + "/palvero-client" : program;
    o.args = std::move(args);
    o.env = std::move(full);
    o.dir = project_;
    auto p = std::make_unique<testing::Program>(std::move(o));
    // An EXPECT, since the fatal ASSERT form can't be used in a function that returns a value.
    EXPECT_TRUE(p->started()) << p->start_error();
    return p;
  }

  // The process's own log file.
  std::string Log(int pid) {
    // For process 4321 this reads logs/gateway-p4321.log under the client home, so runs that share
    // a home don't mix their records.
    return testing::TempDir::ReadPath(home_ + "/logs/gateway-p" + std::to_string(pid) + ".log");
  }
  bool WaitForLog(int pid, const std::string& text) {
    return testing::Eventually([&] { return Log(pid).find(text) != std::string::npos; });
  }

  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  testing::TempDir root_;
  std::string home_ = root_ / "home";
  std::string project_ = root_ / "project";
};

// Every row ends with code 0: a changed program file or a signal is an orderly end for the
// command, and the rows are told apart by their exit line.
TEST_F(MCPProcessTest, EndsForEachReasonWithItsExitLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Changes the program copy (when given) or the process; after the gateway is serving.
    std::function<void(testing::Program&, const std::string& program)> act;
    bool copy = false;
    int code;
    std::string line;
  } cases[] = {
      {"standard input closed",
       {},
       [](testing::Program& p, const std::string&) { p.CloseStdin(); },
       false,
       0,
       "gateway exit reason=stdin closed"},
      {"a shutdown signal",
       {},
       [](testing::Program& p, const std::string&) { p.Signal(SIGTERM); },
       false,
       0,
       "gateway exit reason=signal"},
      {"program file touched",
       {},
       [](testing::Program&, const std::string& program) {
         // The contents, size and inode stay the same; the modification time alone moves, by one
         // second.
         fs::last_write_time(program, fs::last_write_time(program) + 1s);
       },
       true,
       0,
       "gateway exit reason=executable changed"},
      {"program file removed",
       {},
       [](testing::Program&, const std::string& program) { fs::remove(program); },
       true,
       0,
       "gateway exit reason=executable unavailable"},
      {"program file replaced by a copy of the same size and time",
       {},
       [](testing::Program&, const std::string& program) {
         // The copy gets the old time while still under its temporary name, then the rename swaps
         // it in with a single step. Removing the old file first could let the watcher find no
         // file and report "executable unavailable" instead.
         const std::string fresh = program + ".new";
         fs::copy_file(program, fresh);
         fs::last_write_time(fresh, fs::last_write_time(program));
         fs::rename(fresh, program);
       },
       true,
       0,
       "gateway exit reason=executable changed"},
      {"a watcher off only for exactly 1",
       {{"PALVERO_DISABLE_EXEC_WATCH", "true"}},
       [](testing::Program&, const std::string& program) {
         // The switch is compared with "1" exactly, so "true" leaves the watcher running and this
         // touch must end the process.
         fs::last_write_time(program, fs::last_write_time(program) + 1s);
       },
       true,
       0,
       "gateway exit reason=executable changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.copy ? CopyProgram() : "";
    auto p = Start(c.env, program);
    // By this record the signal handling is installed and the watcher's starting facts are taken.
    // Acting sooner could let SIGTERM kill the process outright, or let a changed file be taken as
    // the starting state.
    ASSERT_TRUE(WaitForLog(p->pid(), "gateway startup catalog source=baseline tools=25"));
    c.act(*p, program);
    EXPECT_EQ(p->Wait(), c.code);
    EXPECT_NE(Log(p->pid()).find(c.line), std::string::npos) << Log(p->pid());
    // The copy must go before the next row, because copy_file fails when its target already
    // exists.
    fs::remove_all(root_ / "bin");
  }
}

TEST_F(MCPProcessTest, WatcherOffWhenTheShimWatches) {
  const std::string program = CopyProgram();
  auto p = Start({{"PALVERO_DISABLE_EXEC_WATCH", "1"}}, program);
  ASSERT_TRUE(WaitForLog(p->pid(), "gateway startup catalog"));
  // The same touch ends the process in the table above, so surviving it here shows that the
  // watcher is off.
  fs::last_write_time(program, fs::last_write_time(program) + 1s);
  // A watcher would have seen it within a second.
  std::this_thread::sleep_for(2500ms);
  // Had the touch stopped the process, the exit line would name the changed file and not the
  // closed input.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(Log(p->pid()).find("gateway exit reason=stdin closed"), std::string::npos);
}

TEST_F(MCPProcessTest, HeaderProjectAndPruning) {
  // An old client log goes; a fresh one and a folder stay.
  testing::TempDir::WritePath(home_ + "/logs/old.log", "x");
  testing::TempDir::WritePath(home_ + "/logs/fresh.log", "x");
  fs::create_directories(home_ + "/logs/folder");
  // The limit is 7 * 24 = 168 hours, so 169 puts this file one hour past it. The other entries
  // keep their fresh times.
  fs::last_write_time(home_ + "/logs/old.log", fs::file_time_type::clock::now() - 169h);
  // The placeholder stands for an application that didn't expand its variable; the header must
  // then show the working directory, which Start sets to the project folder.
  auto p = Start({{"PALVERO_PROJECT_DIR", "${workspaceFolder}"}});
  ASSERT_TRUE(WaitForLog(p->pid(), "gateway startup catalog"));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  const std::string log = Log(p->pid());
  const std::string exe = testing::BinDir() + "/palvero-client";
  // The parent is this test process, since Start launches the program directly. The path is
  // compared in canonical form, with links resolved, and the modification time is left open, with
  // just its label checked.
  EXPECT_NE(log.find("gateway process pid=" + std::to_string(p->pid()) +
                     " ppid=" + std::to_string(os::ProcessID()) +
                     " args=[\"mcp\"] cwd=" + project_ + " exe=" + fs::canonical(exe).string() +
                     " exe_size=" + std::to_string(fs::file_size(exe)) + " exe_mtime="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" project=" + project_ + " level=info"), std::string::npos) << log;
  EXPECT_NE(log.find("gateway binding none"), std::string::npos);
  EXPECT_NE(log.find("client logs pruned removed=1 older_than=168h0m0s"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ + "/logs/old.log"));
  EXPECT_TRUE(fs::exists(home_ + "/logs/fresh.log"));
  EXPECT_TRUE(fs::exists(home_ + "/logs/folder"));
}

// Both failures end the process without its input being closed. The stray word is refused before
// the header is logged, so that record must be missing. The bad binding passes the header with a
// warning, then fails the gateway's construction, and the error shows up twice: in the gateway's
// exit line and in the command's own failure line.
TEST_F(MCPProcessTest, StartupFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string binding;  // written when not empty
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"a stray word",
       {"mcp", "now"},
       "",
       {"command failed error=usage: palvero-client mcp"},
       {"gateway process"}},
      {"a binding with a third key",
       {"mcp"},
       "server: \"http://127.0.0.1:1\"\nworkspace: \"main\"\nextra: \"x\"\n",
       {"gateway binding invalid error=workspace binding must contain only server and workspace",
        "gateway exit reason=startup error error=read workspace binding: workspace binding must "
        "contain only server and workspace",
        "command failed error=read workspace binding: "},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a binding left by an earlier row.
    fs::remove_all(project_ + "/.palvero");
    if (!c.binding.empty()) {
      testing::TempDir::WritePath(workspace::BindingPath(project_), c.binding);
    }
    auto p = Start({}, "", c.args);
    EXPECT_EQ(p->Wait(), 1);
    const std::string log = Log(p->pid());
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    for (const auto& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << log;
  }
}

// A driver with a background task and a skills folder, for the command run in this process.
class FullDriver : public drivers::TestDriver,
                   public drivers::Background,
                   public drivers::SkillHost {
 public:
  using TestDriver::TestDriver;
  // The end flag is set after the loop has seen the stop, so finding it true once the command has
  // returned shows that the task was joined and not abandoned.
  void RunBackground(std::stop_token stop, const std::string& root) const override {
    background_root = root;
    background_started.Set(true);
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    background_ended = true;
  }
  // A made-up path is enough, because the sync function used with it records the folder and writes
  // nothing.
  base::Result<std::string> SkillsDir(const drivers::InstallOptions&) const override {
    return std::string("/skills/here");
  }
  // Mutable because the overrides that fill these fields are const.
  mutable std::string background_root;
  mutable testing::Latest<bool> background_started;
  // Atomic, as the test thread reads it while the task is still running.
  mutable std::atomic<bool> background_ended{false};
};

class RunMCPInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    fs::create_directories(project_);
    os::Setenv("PALVERO_HOME", home_);
    os::Setenv("PALVERO_PROJECT_DIR", project_);
    // Without this the command would watch the test program's own file, since it runs in this
    // process.
    os::Setenv("PALVERO_DISABLE_EXEC_WATCH", "1");
  }
  void TearDown() override {
    for (const char* v :
         {"PALVERO_HOME", "PALVERO_PROJECT_DIR", "PALVERO_DISABLE_EXEC_WATCH", "PALVERO_CLIENT"}) {
      os::Unsetenv(v);
    }
  }

  // Runs the command with the driver registered as "test" until `drive` returns.
  base::Result<> Run(const drivers::Driver* driver,
                     const std::function<void(gateway::testing::StdioPeer&)>& drive,
                     SkillSync sync = {}) {
    gateway::testing::StdioPeer peer;
    // The name must match exactly, so "Test" or an empty name finds no driver.
    MCPSurroundings s{.lookup_driver = [driver](std::string_view name) -> const drivers::Driver* {
                        return name == "test" ? driver : nullptr;
                      },
                      .sync_skill = std::move(sync),
                      .in_fd = peer.gateway_in(),
                      .out_fd = peer.gateway_out()};
    // The launch policy forces a separate thread. A deferred call would not start until get(), and
    // `drive` would be talking to a gateway that isn't running.
    auto ran = std::async(std::launch::async, [&] { return runMCPIn({}, {}, s); });
    drive(peer);
    peer.CloseInput();
    // A run past the bound is reported here, before get() waits for it to finish.
    EXPECT_EQ(ran.wait_for(gateway::testing::kBound), std::future_status::ready);
    return ran.get();
  }

  testing::LogCapture logs_;
  testing::TempDir root_;
  std::string home_ = root_ / "home";
  std::string project_ = root_ / "project";
};

TEST_F(RunMCPInTest, TheDriverContributesAndItsTaskEndsFirst) {
  FullDriver driver("test");
  driver.startup_instructions = "Read the rule file first.";
  // This source fails with its own text. Seeing that text in the tool result, although the call
  // carries a conversation id, shows that the gateway asked the driver for the caller.
  driver.caller_source = [](const mcpsdk::ToolCall&, const Json&) -> base::Result<gateway::Caller> {
    return base::Error("this driver reads the caller from elsewhere");
  };
  os::Setenv("PALVERO_CLIENT", "test");
  // Set from a detached thread, so it lives outside Run and is waited for before the test ends.
  testing::Latest<std::string> skill_dir;
  auto ran = Run(
      &driver,
      [&](gateway::testing::StdioPeer& peer) {
        Json init = peer.Initialize();
        EXPECT_TRUE(init.value("instructions", "").starts_with("Read the rule file first.\n\n"));
        Json r = peer.Call("convoq_read_note", {{"_convoq_conversation_id", "c"}});
        EXPECT_EQ(r["content"][0]["text"], "this driver reads the caller from elsewhere");
        bool started = false;
        // Started but not ended at this point means that the task runs alongside serving.
        EXPECT_TRUE(driver.background_started.WaitFor(started));
        EXPECT_FALSE(driver.background_ended);
      },
      [&](const std::string& dir) -> base::Result<bool> {
        skill_dir.Set(dir);
        return true;
      });
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(driver.background_ended) << "the command waited for the driver's task";
  EXPECT_EQ(driver.background_root, project_);
  std::string dir;
  EXPECT_TRUE(skill_dir.WaitFor(dir));
  EXPECT_EQ(dir, "/skills/here");
  // Polled, because the detached thread logs after the sync function returns, which may be later
  // than the command's own return.
  EXPECT_TRUE(testing::Eventually([&] { return logs_.Count("skill written dir=/skills/here"); }));
  // "Read the rule file first." is 25 bytes long; the blank line placed after it in the
  // instructions isn't counted.
  EXPECT_EQ(logs_.Count("gateway startup instructions added bytes=25"), 1u);
  EXPECT_EQ(logs_.Count("gateway exit reason=stdin closed"), 1u);
}

// With no driver found, the instructions begin with the gateway's own text, and a call without a
// conversation id gets the default refusal in place of the driver's message.
TEST_F(RunMCPInTest, UnknownClientServesWithTheDefaults) {
  FullDriver driver("test");
  driver.startup_instructions = "never shown";
  for (const char* client : {"Test", ""}) {
    SCOPED_TRACE(client);
    os::Setenv("PALVERO_CLIENT", client);
    auto ran = Run(&driver, [&](gateway::testing::StdioPeer& peer) {
      Json init = peer.Initialize();
      EXPECT_TRUE(init.value("instructions", "").starts_with("palvero is a shared"));
      size_t server_tools = 0;
      // Each name that isn't local adds one, so the total matches the tools=25 of the start-up
      // record.
      for (const std::string& name : peer.ToolNames()) server_tools += !gateway::IsLocalTool(name);
      EXPECT_EQ(server_tools, 25u);
      Json r = peer.Call("convoq_read_note", {{"note_id", "x"}});
      EXPECT_EQ(r["content"][0]["text"], "missing trusted conversation identity");
    });
    EXPECT_TRUE(ran);
  }
  bool started = false;
  // No waiting time is needed: both runs have returned, and a task would have been joined before
  // that.
  EXPECT_FALSE(driver.background_started.WaitFor(started, 0ms)) << "no background task";
}

}  // namespace
}  // namespace palvero::clientcmd
