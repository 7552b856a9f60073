// The install and uninstall commands on test drivers in a temporary client home: texts,
// options and their order of checks, the shim check, the clearing of old logs and what stays
// in place when a later step fails.

#include "clientcmd/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/helpers.h"
#include "drivers/testing_driver.h"
#include "os/file.h"
#include "os/process.h"
#include "skill/skill.h"
#include "testing/log_capture.h"
#include "testing/program.h"
#include "testing/server_program.h"
#include "testing/temp_dir.h"
#include "workspace/binding.h"

namespace palvero::clientcmd {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What every test driver was asked, shared with the test.
struct Calls {
  std::vector<drivers::InstallOptions> installs;
  int uninstalls = 0;
};

// A driver whose install writes a marker file and answers from its fields.
class Recording : public drivers::TestDriver, public drivers::SkillHost {
 public:
  Recording(std::string name, Calls* calls, std::string skills)
      : TestDriver(std::move(name)), calls_(calls), skills_(std::move(skills)) {}
  base::Result<drivers::InstallResult> Install(const drivers::InstallOptions& o) const override {
    calls_->installs.push_back(o);
    if (!install_error.empty()) return base::Error(install_error);
    return drivers::InstallResult{.Location = "LOC-" + Name(),
                                  .Instructions = "Restart " + Name() + ".",
                                  .ProjectDir = o.ProjectDir};
  }
  base::Result<> Uninstall(const drivers::InstallOptions&) const override {
    ++calls_->uninstalls;
    if (!uninstall_error.empty()) return base::Error(uninstall_error);
    return base::Ok();
  }
  base::Result<std::string> SkillsDir(const drivers::InstallOptions&) const override {
    if (skills_.empty()) return base::Error("no skills folder");
    return skills_ + "/" + Name();
  }
  std::string install_error, uninstall_error;

 private:
  Calls* calls_;
  std::string skills_;
};

class BoundRecording : public Recording, public drivers::ProjectBound {
 public:
  using Recording::Recording;
};

class Plain : public drivers::TestDriver {
 public:
  explicit Plain(Calls* calls) : TestDriver("zeta"), calls_(calls) {}
  base::Result<drivers::InstallResult> Install(const drivers::InstallOptions& o) const override {
    calls_->installs.push_back(o);
    return drivers::InstallResult{.Location = "LOC-zeta", .Instructions = "Done."};
  }

 private:
  Calls* calls_;
};

// Standard output of a command, through a file.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    auto fd = os::OpenWrite(path, 0600);
    EXPECT_TRUE(fd);
    if (fd) fd_ = std::move(*fd);
  }
  int fd() const { return fd_.get(); }
  std::string Text() const { return TempDir::ReadPath(path_); }

 private:
  std::string path_;
  os::UniqueFd fd_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    os::Setenv("PALVERO_HOME", home());
    dir_.Write("bin/palvero-client", "client");
    dir_.Write("bin/palvero-shim", "shim");
    dir_.MakeDirs("project");
    std::vector<std::unique_ptr<drivers::Driver>> all;
    auto alpha = std::make_unique<Recording>("alpha", &calls_, dir_ / "skills");
    alpha_ = alpha.get();
    auto cowork = std::make_unique<BoundRecording>("cowork", &calls_, "");
    cowork_ = cowork.get();
    all.push_back(std::move(alpha));
    all.push_back(std::move(cowork));
    all.push_back(std::make_unique<Plain>(&calls_));
    registry_ = std::make_unique<drivers::Registry>(std::move(all));
  }
  void TearDown() override { os::Unsetenv("PALVERO_HOME"); }

  std::string home() const { return dir_ / "home"; }
  std::string logs() const { return home() + "/logs"; }
  InstallContext Context(const Output& out, const Output& err) const {
    return InstallContext{.registry = registry_.get(),
                          .client_path = dir_ / "bin/palvero-client",
                          .out_fd = out.fd(),
                          .err_fd = err.fd()};
  }
  struct Run {
    base::Result<> result;
    std::string out, err;
  };
  Run Install(std::vector<std::string> args, InstallContext* tweak = nullptr) {
    Output out(dir_ / ("out-" + std::to_string(++runs_)));
    Output err(dir_ / ("err-" + std::to_string(runs_)));
    InstallContext ctx = tweak ? *tweak : Context(out, err);
    ctx.out_fd = out.fd();
    ctx.err_fd = err.fd();
    Run r{runInstallWith(ctx, {}, args), "", ""};
    r.out = out.Text();
    r.err = err.Text();
    return r;
  }
  Run Uninstall(std::vector<std::string> args) {
    Output out(dir_ / ("out-" + std::to_string(++runs_)));
    Output err(dir_ / ("err-" + std::to_string(runs_)));
    Run r{runUninstallWith(Context(out, err), {}, args), "", ""};
    r.out = out.Text();
    return r;
  }
  std::set<std::string> LogNames() const {
    std::set<std::string> names;
    if (!fs::exists(logs())) return names;
    for (const auto& e : fs::directory_iterator(logs())) names.insert(e.path().filename());
    return names;
  }

  TempDir dir_;
  Calls calls_;
  Recording* alpha_ = nullptr;
  Recording* cowork_ = nullptr;
  std::unique_ptr<drivers::Registry> registry_;
  int runs_ = 0;
};

TEST_F(InstallTest, UsageAndOptionErrorsComeBeforeAnythingIsTouched) {
  dir_.Write("home/logs/cli.log", "old");
  dir_.Write("a-file", "x");
  const std::string bound_usage = " [--project DIR] [--agent NAME] [--server URL --workspace NAME]";
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string err = "";  // on standard error
  } const cases[] = {
      {{}, "usage: palvero-client install <alpha|cowork|zeta> [--log-level LEVEL]"},
      {{"Alpha"}, "unknown client \"Alpha\" (supported: alpha, cowork, zeta)"},
      {{"alpha", "extra"},
       "usage: palvero-client install alpha [--log-level LEVEL] [--authkey-file FILE]"},
      {{"cowork", "--log-level", "debug", "extra"},
       "usage: palvero-client install cowork [--log-level LEVEL] [--authkey-file FILE]" +
           bound_usage},
      {{"alpha", "--bogus"}, "flag provided but not defined: -bogus", "Usage of install alpha:\n"},
      {{"alpha", "--log-level"}, "flag needs an argument: -log-level", "Usage of install alpha:"},
      {{"alpha", "--project", dir_ / "project"},
       "--project is not used by alpha: it uses the folder each chat works in"},
      {{"zeta", "--agent", "bob", "--project", "x"},
       "--project is not used by zeta: it uses the folder each chat works in"},
      {{"alpha", "--agent", "bob"},
       "--agent is not used by alpha: each chat joins under the name it chooses"},
      {{"alpha", "--workspace", "main"},
       "--server and --workspace are not used by alpha: each chat joins in its own project "
       "folder"},
      {{"alpha", "--server", ""},
       "--server and --workspace are not used by alpha: each chat joins in its own project "
       "folder"},
      {{"cowork", "--server", "http://127.0.0.1:1"}, "--server and --workspace go together"},
      {{"cowork", "--workspace", "main"}, "--server and --workspace go together"},
      {{"cowork", "--agent", "Bob"}, "invalid --agent: "},
      {{"cowork", "--agent", ""}, "invalid --agent: "},
      {{"cowork", "--project", dir_ / "missing"},
       "project folder " + (dir_ / "missing") + " does not exist"},
      {{"cowork", "--project", dir_ / "a-file"},
       "project folder " + (dir_ / "a-file") + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Run r = Install(c.args);
    ASSERT_FALSE(r.result);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.result.error().message().starts_with(c.error)) << r.result.error().message();
    } else {
      EXPECT_EQ(r.result.error().message(), c.error);
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(calls_.installs.empty());
    EXPECT_EQ(dir_.Read("home/logs/cli.log"), "old");
  }
}

TEST_F(InstallTest, AMissingShimFailsBeforeAnyLogIsDeleted) {
  dir_.Write("home/logs/cli.log", "old");
  struct Case {
    std::string name;
    std::string client;  // below the test folder
    bool shim_folder;    // a folder stands where the shim should be
  } const cases[] = {
      {"no shim beside the client", "elsewhere/palvero-client", false},
      {"a folder in the shim's place", "odd/palvero-client", true},
      {"the extension is the client's", "win/palvero-client.exe", false},
  };
  dir_.Write("win/palvero-shim", "a shim without the client's extension");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string client = dir_ / c.client;
    const std::string shim = drivers::ShimPath(client);
    if (c.shim_folder) fs::create_directories(shim);
    Output out(dir_ / "o"), err(dir_ / "e");
    InstallContext ctx = Context(out, err);
    ctx.client_path = client;
    Run r = Install({"alpha"}, &ctx);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), base::Sprintf(kErrShimMissing, shim));
    EXPECT_TRUE(calls_.installs.empty());
    EXPECT_EQ(dir_.Read("home/logs/cli.log"), "old");
  }
}

TEST_F(InstallTest, InstallsTheIntegrationAndTheSkillInOrder) {
  dir_.Write("home/logs/cli.log", "old");
  dir_.Write("home/logs/ws.bob.log", "old");
  Run r = Install({"alpha", "--log-level=debug"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string skill_file = skill::FilePath(dir_ / "skills/alpha");
  EXPECT_EQ(r.out, "cleared 2 client log file(s) in " + logs() +
                       "\n"
                       "installed palvero alpha integration: LOC-alpha\n"
                       "Restart alpha.\n"
                       "palvero skill: " +
                       skill_file + "\n");
  EXPECT_EQ(TempDir::ReadPath(skill_file), skill::Text());
  ASSERT_EQ(calls_.installs.size(), 1u);
  const drivers::InstallOptions& o = calls_.installs[0];
  EXPECT_EQ(o.ExecutablePath, dir_ / "bin/palvero-client");
  EXPECT_EQ(o.LogLevel, "debug");
  EXPECT_EQ(o.UserHome, "");
  EXPECT_EQ(o.TargetOS, "");
  EXPECT_EQ(o.ProjectDir, "");
  EXPECT_EQ(o.AgentBase, "");

  // A driver without a skills folder: no skill line; no logs folder: nothing to clear.
  fs::remove_all(logs());
  r = Install({"zeta"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.out, "cleared 0 client log file(s) in " + logs() +
                       "\ninstalled palvero zeta integration: LOC-zeta\nDone.\n");
}

TEST_F(InstallTest, ProjectBoundOptionsReachTheDriver) {
  Run r = Install({"cowork", "--project", dir_ / "project/../project", "--agent", "team_cowork"});
  ASSERT_FALSE(r.result);  // its skills folder is unknown
  EXPECT_EQ(r.result.error().message(),
            "installed, but writing the palvero skill failed: no skills folder");
  ASSERT_EQ(calls_.installs.size(), 1u);
  EXPECT_EQ(calls_.installs[0].ProjectDir, dir_ / "project");
  EXPECT_EQ(calls_.installs[0].AgentBase, "team_cowork");
  EXPECT_NE(r.out.find("installed palvero cowork integration: LOC-cowork\n"), std::string::npos);
}

TEST_F(InstallTest, LaterFailuresKeepTheIntegrationAndSaySo) {
  // The driver's own failure is returned as it stands, with nothing printed as installed.
  alpha_->install_error = "settings.json is not a JSON object; leaving it unchanged";
  Run r = Install({"alpha"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), alpha_->install_error);
  EXPECT_EQ(r.out.find("installed"), std::string::npos);
  alpha_->install_error.clear();

  // The skills folder cannot be made: a file stands where it goes.
  dir_.Write("skills", "not a folder");
  r = Install({"alpha"});
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(
      r.result.error().message().starts_with("installed, but writing the palvero skill failed: "))
      << r.result.error().message();
  fs::remove(dir_ / "skills");

  // A key file that cannot be a key: the enrolment fails after the install.
  dir_.Write("key", "tskey-one\ntskey-two\n");
  r = Install({"alpha", "--authkey-file", dir_ / "key"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "installed, but tailnet enrolment failed: auth key file must hold exactly one line");
  EXPECT_NE(r.out.find("palvero skill: "), std::string::npos);

  // A server that does not answer: no binding is written.
  r = Install({"cowork", "--server", "http://127.0.0.1:1", "--workspace", "main"});
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(fs::exists(workspace::BindingPath(dir_ / "project")));
}

TEST_F(InstallTest, CoworkWakesNotReadyKeepsTheIntegrationAndFailsMatchably) {
  static constexpr base::Sentinel kNotSignedIn{"Claude Code is not signed in"};
  cowork_->install_error.clear();
  Output out(dir_ / "o"), err(dir_ / "e");
  InstallContext ctx = Context(out, err);
  int checks = 0;
  ctx.ready_cowork_wakes = [&](std::stop_token) -> base::Result<> {
    ++checks;
    return base::Error(kNotSignedIn);
  };
  // The cowork test driver has no skills folder; give it a project-bound one that has.
  std::vector<std::unique_ptr<drivers::Driver>> all;
  all.push_back(std::make_unique<BoundRecording>("cowork", &calls_, dir_ / "skills"));
  drivers::Registry registry(std::move(all));
  ctx.registry = &registry;
  Run r = Install({"cowork"}, &ctx);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(r.result.error().message(),
            "installed, but Cowork chats cannot be woken: Claude Code is not signed in");
  EXPECT_TRUE(base::Is(r.result.error(), errWakesNotReady));
  EXPECT_TRUE(base::Is(r.result.error(), kNotSignedIn));
  EXPECT_TRUE(r.out.ends_with(
      "Cowork chats will not be woken when messages arrive: Claude Code is not signed in\n"
      "To fix it, run: palvero-client install cowork (it installs Claude Code if needed and has "
      "it sign in to the account Claude Desktop uses, through the browser).\n"))
      << r.out;

  // Other applications are never checked.
  r = Install({"alpha"}, &ctx);
  EXPECT_FALSE(r.result);  // alpha is not in this registry
  EXPECT_EQ(checks, 1);
}

TEST_F(InstallTest, JoinsTheProjectOnTheServer) {
  dir_.MakeDirs("server");
  testing::ServerProgram server(dir_ / "server", "main");
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::unique_ptr<drivers::Driver>> all;
  all.push_back(std::make_unique<BoundRecording>("cowork", &calls_, dir_ / "skills"));
  drivers::Registry registry(std::move(all));
  Output out(dir_ / "o"), err(dir_ / "e");
  InstallContext ctx = Context(out, err);
  ctx.registry = &registry;
  const std::string project = dir_ / "project";
  Run r = Install({"cowork", "--project", project, "--server", server.url(), "--workspace", "main"},
                  &ctx);
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string joined = "joined workspace main in " + project + "\nmirror: ";
  ASSERT_NE(r.out.find(joined), std::string::npos) << r.out;
  const std::string mirror = r.out.substr(r.out.find(joined) + joined.size());
  EXPECT_TRUE(mirror.ends_with("\n"));
  EXPECT_TRUE(fs::is_directory(mirror.substr(0, mirror.size() - 1)));
  auto binding = workspace::ReadBinding(project);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->Workspace, "main");

  // A workspace the server lacks: installed, not bound.
  const std::string other = dir_ / "other";
  fs::create_directories(other);
  r = Install({"cowork", "--project", other, "--server", server.url(), "--workspace", "nope"},
              &ctx);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(
      r.result.error().message().starts_with("installed, but joining workspace nope failed: "))
      << r.result.error().message();
  EXPECT_FALSE(fs::exists(workspace::BindingPath(other)));
}

TEST(LiveProcessLogTest, OnlyProcessLogsNamedByALiveProcessIDAreKept) {
  struct Case {
    std::string name;
    bool kept;
    int asked;  // the process ID asked about; 0 when none should be
  } const cases[] = {
      {"shim-p42.log", true, 42},
      {"gateway-p42.log", true, 42},
      {"watch-p42.log", true, 42},
      {"shim-p43.log", false, 43},  // ended
      {"shim-p0.log", false, 0},
      {"shim-p-42.log", false, 0},
      {"shim-p+42.log", false, 0},
      {"shim-p042.log", false, 0},
      {"shim-p.log", false, 0},
      {"shim-p42.log.1", false, 0},
      {"shim-p42.txt", false, 0},
      {"shim-p4 2.log", false, 0},
      {"shim-p2147483647.log", false, 2147483647},
      {"shim-p2147483648.log", false, 0},
      {"shim-p99999999999999999999.log", false, 0},
      {"xshim-p42.log", false, 0},
      {"Shim-p42.log", false, 0},
      {"cli.log", false, 0},
      {"unassigned.unknown.log", false, 0},
      {"main.shim-p42.log", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const bool kept = LiveProcessLog(c.name, [&](int pid) {
      asked = pid;
      return pid == 42;
    });
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(InstallTest, ClearingKeepsTheLogsOfLiveProcessesOnly) {
  testing::Outcome ended = testing::RunProgram({.path = "/bin/true"});
  ASSERT_GT(ended.pid, 0);
  ASSERT_FALSE(os::ProcessAlive(ended.pid));
  const std::string self = std::to_string(::getpid());
  const std::string gone = std::to_string(ended.pid);
  // pid 1 always runs; unless the tests run as root it is another user's, which cannot be
  // signalled and still counts as alive.
  const std::set<std::string> kept = {"gateway-p" + self + ".log", "shim-p1.log",
                                      "watch-p" + self + ".log", "sub"};
  const std::set<std::string> deleted = {"cli.log",
                                         "unassigned.unknown.log",
                                         "main.bob.log",
                                         "gateway-p" + gone + ".log",
                                         "shim-p" + gone + ".log",
                                         "watch-p" + gone + ".log",
                                         "shim-p0.log",
                                         "shim-p01.log",
                                         "gateway-p99999999999.log"};
  for (const std::string& name : kept) {
    if (name != "sub") dir_.Write("home/logs/" + name, "live");
  }
  dir_.Write("home/logs/sub/inner.log", "a folder is left alone");
  for (const std::string& name : deleted) dir_.Write("home/logs/" + name, "old");
  Output out(dir_ / "o");
  clearClientLogs(out.fd(), os::ProcessAlive);
  EXPECT_EQ(LogNames(), kept);
  EXPECT_EQ(out.Text(), base::Sprintf("cleared %d client log file(s) in %s\n",
                                      static_cast<int>(deleted.size()), logs()));
}

TEST_F(InstallTest, ClearingProblemsAreOnlyLogged) {
  testing::LogCapture log;
  dir_.Write("home/logs", "a file where the folder goes");
  Output out(dir_ / "o");
  clearClientLogs(out.fd(), os::ProcessAlive);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(log.Count("client logs not cleared dir=" + logs() + " error="), 1u) << log.Text();

  // A file that cannot be deleted is named, and the others still go.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from a read-only folder";
  fs::remove(dir_ / "home/logs");
  dir_.Write("home/logs/cli.log", "old");
  dir_.Write("home/logs/locked/x.log", "");
  fs::permissions(logs(), fs::perms::owner_read | fs::perms::owner_exec);
  clearClientLogs(out.fd(), os::ProcessAlive);
  fs::permissions(logs(), fs::perms::owner_all);
  EXPECT_EQ(log.Count("client log file in use, not cleared path=" + logs() + "/cli.log"), 1u)
      << log.Text();
  EXPECT_EQ(out.Text(), "cleared 0 client log file(s) in " + logs() + "\n");
}

TEST_F(InstallTest, Uninstall) {
  const std::string skill_dir = dir_ / "skills/alpha";
  ASSERT_TRUE(skill::Write(skill_dir));
  dir_.Write("home/logs/cli.log", "kept");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    std::string out;
  } const cases[] = {
      {{}, "usage: palvero-client uninstall <alpha|cowork|zeta>", ""},
      {{"alpha", "zeta"}, "usage: palvero-client uninstall <alpha|cowork|zeta>", ""},
      {{"ALPHA"}, "unknown client \"ALPHA\" (supported: alpha, cowork, zeta)", ""},
      {{"alpha"}, "", "uninstalled palvero alpha integration\n"},
      // Again: the skill is gone already, which is no failure.
      {{"alpha"}, "", "uninstalled palvero alpha integration\n"},
      {{"zeta"}, "", "uninstalled palvero zeta integration\n"},
      {{"cowork"}, "uninstalled, but removing the palvero skill failed: no skills folder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Run r = Uninstall(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << r.result.error().message();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message(), c.error);
    }
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(calls_.uninstalls, 3);  // alpha twice and cowork; zeta is a plain test driver
  EXPECT_FALSE(fs::exists(skill::FilePath(skill_dir)));
  EXPECT_EQ(dir_.Read("home/logs/cli.log"), "kept");

  alpha_->uninstall_error = "update settings.json: permission denied";
  Run r = Uninstall({"alpha"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), alpha_->uninstall_error);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace palvero::clientcmd
