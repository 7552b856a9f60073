// The workspace commands as a person runs them: palvero-client with a temporary home in a
// project folder. Joining a real server is in the end-to-end tests.

#include "clientcmd/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "testing/program.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "workspace/atomic_file.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/path_lock.h"

namespace palvero::clientcmd {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOptions;
using testing::TempDir;

class WorkspaceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirs("project/.git/info");
    dir_.MakeDirs("home");
  }
  std::string home() const { return dir_ / "home"; }
  std::string project() const { return dir_ / "project"; }
  std::string binding() const { return workspace::BindingPath(project()); }
  std::string store() const {
    auto path = workspace::ConversationStatePath(home(), project());
    EXPECT_TRUE(path);
    return path ? *path : std::string();
  }
  std::string inject() const { return (fs::path(store()).parent_path() / "inject").string(); }
  // A conversation assignment and inject state, as the gateway and the hooks leave them.
  void Conversations() const {
    ASSERT_TRUE(workspace::NewConversationStore(store()).Assign("conv-1", "bob", false));
    fs::create_directories(inject());
    TempDir::WritePath(inject() + "/conv-1.json", "{}");
  }
  ProgramOptions Client(std::vector<std::string> args) const {
    return ProgramOptions{
        .path = testing::BinDir() + "/palvero-client",
        .args = std::move(args),
        .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}, {"PALVERO_HOME", home()}},
        .dir = project()};
  }
  std::string Log() const { return TempDir::ReadPath(home() + "/logs/cli.log"); }

  TempDir dir_;
};

TEST_F(WorkspaceCommandTest, UsageErrorsAndExitCodes) {
  const std::string failed = "command failed error=";
  const std::string usage = failed + std::string(kWorkspaceJoinUsage);
  // Nothing listens on port 1: a case that got as far as a request fails differently.
  const std::string nowhere = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool bound;       // the project has a binding before the run
    std::string log;  // in the log file
    std::string err;  // on standard error, from the option parser
  } const cases[] = {
      {"no word", {"workspace"}, false, failed + std::string(kErrWorkspaceNoWord), ""},
      {"an unknown word",
       {"workspace", "joinn", "main"},
       false,
       failed + "unknown workspace command \"joinn\"",
       ""},
      {"join without a workspace", {"workspace", "join", "--server", nowhere}, false, usage, ""},
      {"join with two workspaces",
       {"workspace", "join", "--server", nowhere, "main", "other"},
       false,
       usage,
       ""},
      {"join with the workspace before the options",
       {"workspace", "join", "main", "--server", nowhere},
       false,
       usage,
       ""},
      {"join without a server", {"workspace", "join", "main"}, false, usage, ""},
      {"join with an empty server",
       {"workspace", "join", "--server", "", "main"},
       false,
       usage,
       ""},
      {"join with an unknown option",
       {"workspace", "join", "--bogus", "main"},
       false,
       failed + "flag provided but not defined: -bogus",
       "flag provided but not defined: -bogus\nUsage of workspace join:\n"},
      {"join with a server of another scheme",
       {"workspace", "join", "--server", "ftp://example.com", "main"},
       false,
       failed + "server URL must use http, https or tailnet",
       ""},
      {"join with a password in the server URL",
       {"workspace", "join", "--server", "http://user:secret@127.0.0.1:1", "main"},
       false,
       failed + "server_url must have a host and no user information, query, or fragment",
       ""},
      {"join with an upper-case workspace, before any request",
       {"workspace", "join", "--server", nowhere, "Main"},
       false,
       failed + "invalid workspace \"Main\": ",
       ""},
      {"join of a tailnet server without enrolment",
       {"workspace", "join", "--server", "tailnet://palvero", "main"},
       false,
       failed + std::string(kErrJoinNotEnrolled),
       ""},
      {"join of a server that is not there",
       {"workspace", "join", "--server", nowhere, "main"},
       false,
       failed + "refresh mirror: get snapshot ID: ",
       ""},
      {"status without a binding",
       {"workspace", "status"},
       false,
       failed + "open " + binding() + ": no such file or directory",
       ""},
      {"status with an argument",
       {"workspace", "status", "more"},
       true,
       "flag: help requested",
       ""},
      {"status with an unknown option",
       {"workspace", "status", "--server", nowhere},
       true,
       failed + "flag provided but not defined: -server",
       "flag provided but not defined: -server\nUsage of workspace status:\n"},
      {"leave without --force",
       {"workspace", "leave"},
       true,
       failed + std::string(kErrLeaveNeedsForce),
       ""},
      {"leave with an unknown option",
       {"workspace", "leave", "--forced"},
       true,
       failed + "flag provided but not defined: -forced",
       "flag provided but not defined: -forced\nUsage of workspace leave:\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home() + "/logs");
    fs::remove(binding());
    if (c.bound) {
      ASSERT_TRUE(workspace::WriteBinding(project(), {nowhere, "main"}));
    }
    const std::string before = c.bound ? TempDir::ReadPath(binding()) : "";
    testing::Outcome out = testing::RunProgram(Client(c.args));
    EXPECT_EQ(out.code, 1) << c.name << "\n" << out.err;
    EXPECT_EQ(out.out, "") << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(out.err.find("Usage of"), std::string::npos) << c.name << "\n" << out.err;
    } else {
      EXPECT_NE(out.err.find(c.err), std::string::npos) << c.name << "\n" << out.err;
      EXPECT_NE(out.err.find("-project string"), std::string::npos) << c.name << out.err;
    }
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.name << "\n" << Log();
    // A failed command leaves the binding as it was, and a failed join writes none.
    EXPECT_EQ(fs::exists(binding()) ? TempDir::ReadPath(binding()) : "", before) << c.name;
  }
}

TEST_F(WorkspaceCommandTest, StatusWithoutAMirrorShowsTheBinding) {
  ASSERT_TRUE(workspace::WriteBinding(project(), {"http://127.0.0.1:1", "main"}));
  // The project named by the option, from another working folder.
  ProgramOptions options = Client({"workspace", "status", "--project", project()});
  options.dir = home();
  testing::Outcome out = testing::RunProgram(options);
  EXPECT_EQ(out.code, 0) << out.err << Log();
  EXPECT_EQ(out.out, "server: http://127.0.0.1:1\nworkspace: main\nmirror: unavailable\n");
}

TEST_F(WorkspaceCommandTest, LeaveRemovesTheBindingAndTheConversationState) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "not bound");
    if (bound) {
      ASSERT_TRUE(workspace::WriteBinding(project(), {"http://127.0.0.1:1", "main"}));
    }
    Conversations();
    testing::Outcome out = testing::RunProgram(Client({"workspace", "leave", "--force"}));
    EXPECT_EQ(out.code, 0) << out.err << Log();
    EXPECT_EQ(out.out, kLeaveDone);
    EXPECT_FALSE(fs::exists(binding()));
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_FALSE(fs::exists(store() + ".lock"));
    EXPECT_FALSE(fs::exists(inject()));
    // The rest of the project's setup stays.
    EXPECT_TRUE(fs::exists(project() + "/.palvero"));
    EXPECT_NE(TempDir::ReadPath(project() + "/.git/info/exclude").find(".palvero/"),
              std::string::npos);
  }
}

// A gateway of the project that holds the store's lock while leave runs writes the store
// before the removal, never after it: leave waits for the lock.
TEST_F(WorkspaceCommandTest, LeaveWaitsForAWriterOfTheConversationStore) {
  ASSERT_TRUE(workspace::WriteBinding(project(), {"http://127.0.0.1:1", "main"}));
  Conversations();
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::string path = store();
  testing::ForkedChild writer([&] {
    auto lock = workspace::AcquirePathLock(path);
    if (!lock) return 2;
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) return 3;
    if (read(go[0], &c, 1) != 1) return 4;
    // Long enough for a leave that does not wait to have removed the file already.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string content =
        workspace::ConversationFileContent({{"conv-1", "bob"}, {"conv-2", "carol"}});
    if (!workspace::AtomicWriteFile(path, content, 0600)) return 5;
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  testing::Program leave(Client({"workspace", "leave", "--force"}));
  ASSERT_TRUE(leave.started()) << leave.start_error();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(leave.Wait(), 0) << leave.err() << Log();
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(leave.out(), kLeaveDone);
  EXPECT_FALSE(fs::exists(path)) << TempDir::ReadPath(path);
  EXPECT_FALSE(fs::exists(path + ".lock"));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
}  // namespace palvero::clientcmd
