// The `watch` command as the program runs it: palvero-client started with a temporary home, a
// project bound to a stand-in of the events route in this process.

#include "watch/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "os/process.h"
#include "testing/eventually.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "watch/lines.h"
#include "watch/testing_inbox.h"
#include "watch/watch.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"

namespace palvero::watch {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramOptions;
using testing::TempDir;

// Each test gets its own temporary home, its own project and its own inbox server. The members are
// built before SetUp runs, so the server's port is known when the binding is written, and inbox_
// is destroyed before dir_ because it is declared after it.
class WatchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirs("project");
    ASSERT_TRUE(workspace::WriteBinding(project(), {inbox_.url(), "main"}));
    // The watcher asks for the inbox of the agent assigned to its conversation. Without this entry
    // it would pause and look again for an assignment, never polling, and each test that waits for
    // a line would time out.
    auto store = workspace::ConversationStatePath(home(), project());
    ASSERT_TRUE(store);
    ASSERT_TRUE(workspace::NewConversationStore(*store).Assign("conv-1", "bob", false));
  }
  std::string home() const { return dir_ / "home"; }
  std::string project() const { return dir_ / "project"; }
  ProgramOptions Client(std::vector<std::string> args,
                        std::map<std::string, std::string> extra = {}) const {
    // The environment is spelled out in full. Since map insertion keeps a key that is already
    // there, `extra` can add variables such as GROK_SESSION_ID but cannot replace PATH, HOME or
    // PALVERO_HOME.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}, {"PALVERO_HOME", home()}};
    env.insert(extra.begin(), extra.end());
    return ProgramOptions{.path = testing::BinDir() + "/palvero-client",
                          .args = std::move(args),
                          .env = std::move(env),
                          .dir = project()};
  }
  // The log's name carries the process ID, so runs that share a home keep separate logs and a test
  // reads the one of the process it started.
  std::string Log(int pid) const {
    return TempDir::ReadPath(home() + "/logs/watch-p" + std::to_string(pid) + ".log");
  }
  Paths paths() const {
    auto p = PathsFor(home(), project(), "conv-1");
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one.
    EXPECT_TRUE(p);
    return p ? *p : Paths{};
  }

  TempDir dir_;
  FakeInbox inbox_;
};

TEST_F(WatchCommandTest, UsageAndOptionErrors) {
  const std::string usage = "command failed error=" + std::string(kWatchUsage);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string log;  // in the log file
    std::string err;  // at the start of standard error, from the option parser
  } const cases[] = {
      {"no session", {"watch"}, {}, 1, usage, ""},
      {"an empty session", {"watch", "--session", ""}, {}, 1, usage, ""},
      {"a word after the options", {"watch", "--session", "conv-1", "more"}, {}, 1, usage, ""},
      {"an unknown option",
       {"watch", "--bogus"},
       {},
       1,
       "flag provided but not defined: -bogus",
       "flag provided but not defined: -bogus\nUsage of watch:\n"},
      {"an option without its value",
       {"watch", "--session"},
       {},
       1,
       "flag needs an argument: -session",
       "flag needs an argument: -session\n"},
  };
  // The cases stop before any watch begins, so they need no message in the inbox.
  for (const Case& c : cases) {
    testing::Outcome out = testing::RunProgram(Client(c.args, c.env));
    EXPECT_EQ(out.code, c.code) << c.name << "\n" << out.err;
    EXPECT_EQ(out.out, "") << c.name << ": standard output carries the watcher's lines only";
    // Only the option parser's errors carry an expected `err`; for the usage cases standard error
    // is left unchecked.
    if (!c.err.empty()) {
      EXPECT_TRUE(out.err.starts_with(c.err)) << c.name << "\n" << out.err;
      EXPECT_NE(out.err.find("-project string"), std::string::npos) << out.err;
    }
    EXPECT_NE(Log(out.pid).find(c.log), std::string::npos) << c.name << "\n" << Log(out.pid);
  }
}

TEST_F(WatchCommandTest, OncePrintsItsLinesThenExitsWithThree) {
  // The normal message gets no line: with "--once" the pass ends after its urgent lines, before
  // the batch is looked at. Both urgent lines appear because the loop over the inbox finishes
  // first.
  inbox_.Set({Msg("u1", "urgent", "one"), Msg("u2", "urgent", "two"), Msg("n1", "normal", "x")});
  // The session comes from Grok's variable when the option is not given.
  testing::Outcome out =
      testing::RunProgram(Client({"watch", "--once"}, {{"GROK_SESSION_ID", "conv-1"}}));
  EXPECT_EQ(out.code, OnceExitCode) << out.err << Log(out.pid);
  EXPECT_EQ(out.out,
            Line(Msg("u1", "urgent", "one")) + "\n" + Line(Msg("u2", "urgent", "two")) + "\n");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(Log(out.pid).find("command failed"), std::string::npos) << Log(out.pid);
  EXPECT_FALSE(fs::exists(paths().Heartbeat));
}

TEST_F(WatchCommandTest, HeldConversationExitsWithThree) {
  std::stop_source stop;
  // The holder runs in this process and takes the same lock file as the program will. With -1 as
  // its descriptor it writes nothing.
  std::thread holder([&] {
    (void)watch::Run(stop.get_token(),
                     Options{.Home = home(), .ProjectRoot = project(), .SessionID = "conv-1"}, -1);
  });
  // The heartbeat is first touched after the lock is taken, so once the file exists the lock is
  // surely held.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(paths().Heartbeat); }));
  testing::Outcome out =
      testing::RunProgram(Client({"watch", "--session", "conv-1", "--project", project()}));
  // The outcome is already captured, so the holder can end here; joining it waits until its
  // heartbeat is removed and its lock released.
  stop.request_stop();
  holder.join();
  EXPECT_EQ(out.code, AlreadyRunningExitCode) << out.err;
  EXPECT_EQ(out.out, std::string(kAlreadyRunningLine) + "\n");
  EXPECT_EQ(Log(out.pid).find("command failed"), std::string::npos) << Log(out.pid);
}

TEST_F(WatchCommandTest, ShutdownSignalEndsTheWatchAndItsHeartbeat) {
  // All three rounds share one inbox and one state file. Messages of earlier rounds stay in the
  // inbox, but their IDs were saved as printed, so the next watcher announces just the new one.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Program watcher(Client({"watch", "--session", "conv-1"}));
    ASSERT_TRUE(watcher.started()) << watcher.start_error();
    ASSERT_TRUE(testing::Eventually([&] { return Fresh(paths().Heartbeat, HeartbeatMaxAge); }));
    inbox_.Add(Msg("u-" + std::to_string(sig), "urgent", "hi"));
    ASSERT_TRUE(watcher.WaitForOut(Line(Msg("u-" + std::to_string(sig), "urgent", "hi")) + "\n"));
    watcher.Signal(sig);
    // A signal ends the loop as a stop, which is a normal result and hence code 0, unlike the 3 of
    // a finished "--once".
    EXPECT_EQ(watcher.Wait(), 0) << sig << watcher.err();
    EXPECT_FALSE(fs::exists(paths().Heartbeat)) << sig;
  }
}

}  // namespace
}  // namespace palvero::watch
