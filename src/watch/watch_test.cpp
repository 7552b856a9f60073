/*
 * Drives watch::Run end to end: a watcher on its own thread polls a FakeInbox that the test fills,
 * and its lines come back through a pipe or a delivery callback. The fixture puts the client home
 * and the project into a temporary folder, binds the project to the fake server and assigns the
 * conversation, so a test starts with a watcher that is able to poll. Many tests wait until
 * inbox_.parked() is 1, when the watcher sits in a poll, before they change the inbox or read the
 * state file. The suites at the end check Touch, Fresh and Command without a watcher.
 */
#include "watch/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/process.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "watch/lines.h"
#include "watch/testing_inbox.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/names.h"

namespace palvero::watch {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The log checks below look for session=conversa, which holds the first eight characters of this
// ID; a new value here must keep them or change those checks too.
constexpr char kConversation[] = "conversation-1";

// One Run on a thread of its own, its lines read from a pipe as they come.
class Watching {
 public:
  // When the pipe cannot be made no thread starts, and the failure shows up later, as a wait for
  // lines that runs out of time. The destructor copes with this because it joins only joinable
  // threads.
  explicit Watching(Options options) {
    auto pipe = os::Pipe();
    if (!pipe) return;
    out_ = std::move(pipe->write);
    reader_ = std::thread([this, in = std::move(pipe->read)] { Read(in.get()); });
    runner_ = std::thread([this, options = std::move(options)] {
      base::Result<> result = watch::Run(stop_.get_token(), options, out_.get());
      // Closing the write end gives the reader its end of file. It happens before the result is
      // published, so once Done succeeds nothing more can enter the pipe, though the reader may
      // still be taking lines out of it.
      out_.Reset();
      done_.Set(std::move(result));
    });
  }
  // The order matters: Run has to be stopped before its thread can be joined, and the reader sees
  // the end of the pipe only after the write end is closed. Joining the reader first would hang
  // while the watcher still runs.
  ~Watching() {
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
    out_.Reset();
    if (reader_.joinable()) reader_.join();
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  // Waits for at least n lines, not exactly n, so a surplus line does not fail here. Tests that
  // care compare lines() afterwards. Gives up with false after testing::kDefaultBound.
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kDefaultBound, [&] { return lines_.size() >= n; });
  }
  // Returns a copy, since the reader thread may append to the vector as soon as the lock is
  // released.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Stop() { stop_.request_stop(); }
  // Run's result, once it returned.
  bool Done(base::Result<>& result) { return done_.WaitFor(result); }

 private:
  // A read may end in the middle of a line or hold several. The unfinished rest stays in partial
  // until its line feed arrives: "ab\nc" followed by "d\n" gives the lines "ab" and "cd". Text
  // without a line feed at the end of the pipe is dropped.
  void Read(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      auto n = os::ReadSome(fd, buf, sizeof buf);
      if (!n || *n == 0) return;
      partial.append(buf, *n);
      std::lock_guard lock(mu_);
      for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      cv_.notify_all();
    }
  }

  std::stop_source stop_;
  os::UniqueFd out_;
  // Both threads start in the constructor's body, when the members declared below already exist,
  // and are joined in the destructor's body, before those members are destroyed.
  std::thread reader_, runner_;
  testing::Latest<base::Result<>> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class WatchTest : public ::testing::Test {
 protected:
  // The old PALVERO_HOME is read before it is replaced, so that TearDown can put it back or unset
  // it. The variable is needed besides Options.Home because Running, AssignedPaths and ReminderDue
  // take no home argument and have to find it themselves.
  void SetUp() override {
    logging::LogConfig cfg;
    cfg.Level = logging::LevelDebug;
    ASSERT_TRUE(logging::Init(&cfg));
    old_home_ = os::Getenv("PALVERO_HOME");
    dir_.MakeDirs("project");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    os::Setenv("PALVERO_HOME", home_);
    Bind(inbox_.url());
    Assign(kConversation, "bob");
  }
  void TearDown() override {
    if (old_home_) {
      os::Setenv("PALVERO_HOME", *old_home_);
    } else {
      os::Unsetenv("PALVERO_HOME");
    }
  }

  // An ASSERT in a helper leaves only the helper: the test is marked as failed, but its body goes
  // on after the call. The same holds for Assign.
  void Bind(const std::string& server) {
    ASSERT_TRUE(workspace::WriteBinding(project_, {server, "main"}));
  }
  void Assign(const std::string& conversation, const std::string& agent) {
    auto path = workspace::ConversationStatePath(home_, project_);
    ASSERT_TRUE(path);
    ASSERT_TRUE(workspace::NewConversationStore(*path).Assign(conversation, agent, false));
  }
  // Short times keep the tests quick. Settle and LockWait must stay above zero, because zero or
  // less selects the defaults of 2 and 5 seconds.
  Options Opts() const {
    return Options{.Home = home_,
                   .ProjectRoot = project_,
                   .SessionID = kConversation,
                   .Settle = std::chrono::milliseconds(200),
                   .LockWait = std::chrono::milliseconds(300),
                   .Pauses = {.Unassigned = std::chrono::milliseconds(50),
                              .Retry = std::chrono::milliseconds(50)}};
  }
  // Uses EXPECT because ASSERT needs a function that returns void. On failure the caller gets
  // empty paths along with the recorded failure.
  Paths paths() const {
    auto p = PathsFor(home_, project_, kConversation);
    EXPECT_TRUE(p);
    return p ? *p : Paths{};
  }

  testing::LogCapture log_;
  TempDir dir_;
  FakeInbox inbox_;
  std::string home_, project_;
  std::optional<std::string> old_home_;
};

// Each case fills the inbox in one step and compares all the lines that follow. In the third case
// the inbox order n1, u1, n2, c1 becomes u1, c1 and then a batch of n1 and n2: urgent and control
// lines overtake, while the order within each group is kept.
TEST_F(WatchTest, LinesForWhatArrives) {
  struct Case {
    std::string name;
    std::vector<mirror::InboxMessage> inbox;
    std::vector<std::string> want;
  } const cases[] = {
      {"one normal message gives its own line after the settle time",
       {Msg("n1", "normal", "hello")},
       {Line(Msg("n1", "normal", "hello"))}},
      {"two normal messages make one batch line",
       {Msg("n1", "normal", "a"), Msg("n2", "normal", "b", "carol")},
       {BatchLine({Msg("n1", "normal", "a"), Msg("n2", "normal", "b", "carol")})}},
      {"urgent and control messages come at once, each on its own line, before the batch",
       {Msg("n1", "normal", "a"), Msg("u1", "urgent", "now"), Msg("n2", "normal", "b"),
        Msg("c1", "control", "stop")},
       {Line(Msg("u1", "urgent", "now")), Line(Msg("c1", "control", "stop")),
        BatchLine({Msg("n1", "normal", "a"), Msg("n2", "normal", "b")})}},
  };
  for (const Case& c : cases) {
    // The cases reuse IDs such as n1 and u1. Without removing the state file of the previous case,
    // the watcher would take them for messages already shown and print nothing.
    SCOPED_TRACE(c.name);
    (void)os::RemoveAll(paths().Dir);
    inbox_.Set({});
    Watching w(Opts());
    // The watcher must already be waiting on the empty inbox, so that the whole list reaches it as
    // one change and the batch is not split.
    ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
    inbox_.Set(c.inbox);
    ASSERT_TRUE(w.WaitLines(c.want.size()));
    // Nothing more comes: the watcher is back in a poll of the inbox it has shown.
    ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
    EXPECT_EQ(w.lines(), c.want);
  }
}

// The first poll has an empty since, the later ones name a view: view-0 before the message is
// added, view-1 after it. The 50 is pollWait in seconds. The last query is checked with back()
// because the number of polls in between is not fixed.
TEST_F(WatchTest, PollsTheEventsRouteAsAMonitor) {
  Watching w(Opts());
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
  inbox_.Add(Msg("u1", "urgent", "x"));
  ASSERT_TRUE(w.WaitLines(1));
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
  std::vector<std::string> q = inbox_.queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[0], "since=&wait=50&wake=monitor");
  EXPECT_EQ(q[1], "since=view-0&wait=50&wake=monitor");
  EXPECT_EQ(q.back(), "since=view-1&wait=50&wake=monitor");
}

// Checks both directions of the state file: an ID in it is not shown again after a restart, and an
// ID that has left the inbox is dropped from it, so the file does not grow with every message ever
// seen.
TEST_F(WatchTest, ShownMessagesStayShownAcrossRestarts) {
  inbox_.Set({Msg("u1", "urgent", "one")});
  {
    Watching w(Opts());
    ASSERT_TRUE(w.WaitLines(1));
  }
  // The inner scope has joined the first watcher, so the file is no longer being written when it
  // is read.
  EXPECT_EQ(TempDir::ReadPath(paths().State), "{\"printed\":{\"u1\":true}}\n");
  EXPECT_EQ(TempDir::Mode(paths().State), 0600);

  inbox_.Set({Msg("u1", "urgent", "one"), Msg("u2", "urgent", "two")});
  Watching again(Opts());
  ASSERT_TRUE(again.WaitLines(1));
  // u1 is acknowledged (it leaves the inbox) while u3 arrives: only u3 is new.
  inbox_.Set({Msg("u2", "urgent", "two"), Msg("u3", "urgent", "three")});
  ASSERT_TRUE(again.WaitLines(2));
  // The second line can arrive before the state is saved. Waiting until the watcher polls again
  // puts the read of the file after the end of that pass.
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
  EXPECT_EQ(again.lines(), (std::vector<std::string>{Line(Msg("u2", "urgent", "two")),
                                                     Line(Msg("u3", "urgent", "three"))}));
  EXPECT_EQ(TempDir::ReadPath(paths().State), "{\"printed\":{\"u2\":true,\"u3\":true}}\n");
}

// The pass prints u1, u2 and c1 and then ends the watch, so n1 never gets its batch line. The
// inbox is filled before the watcher starts, which brings all four messages into the same pass.
TEST_F(WatchTest, OnceEndsAfterThePassThatPrinted) {
  inbox_.Set({Msg("u1", "urgent", "a"), Msg("n1", "normal", "b"), Msg("u2", "urgent", "c"),
              Msg("c1", "control", "d")});
  Options o = Opts();
  o.Once = true;
  Watching w(o);
  // Starts as an error, so the check for success below can pass only with a result that Run really
  // returned.
  base::Result<> result = base::Error("not done");
  ASSERT_TRUE(w.Done(result));
  EXPECT_TRUE(result) << result.error().message();
  // Still needed after Done: Run may have returned while the reader thread has not yet taken the
  // last lines from the pipe.
  ASSERT_TRUE(w.WaitLines(3));
  EXPECT_EQ(w.lines().size(), 3u);
  // The normal message was not shown, and counts as shown all the same.
  EXPECT_EQ(TempDir::ReadPath(paths().State),
            "{\"printed\":{\"c1\":true,\"n1\":true,\"u1\":true,\"u2\":true}}\n");
  EXPECT_EQ(log_.Count("watch end: line printed (once) session=conversa"), 1u) << log_.Text();
}

TEST_F(WatchTest, HeartbeatEndsWithTheWatch) {
  const Paths p = paths();
  {
    Watching w(Opts());
    // Once the watcher is in a poll, its heartbeat file is expected to exist, so the checks that
    // follow do not race with its start.
    ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
    EXPECT_TRUE(Fresh(p.Heartbeat, HeartbeatMaxAge));
    EXPECT_TRUE(Running(project_, kConversation));
    w.Stop();
    base::Result<> result = base::Error("not done");
    ASSERT_TRUE(w.Done(result));
    EXPECT_TRUE(result);
    // Run has returned: nobody may count this watcher as running any more.
    EXPECT_FALSE(fs::exists(p.Heartbeat));
    EXPECT_FALSE(Running(project_, kConversation));
  }
  // The same after an end of the watcher's own, while the caller's context goes on.
  inbox_.Set({Msg("u1", "urgent", "a")});
  Options o = Opts();
  o.Once = true;
  Watching once(o);
  base::Result<> result = base::Error("not done");
  ASSERT_TRUE(once.Done(result));
  EXPECT_FALSE(fs::exists(p.Heartbeat));
  EXPECT_FALSE(Running(project_, kConversation));
}

TEST_F(WatchTest, SecondWatcherIsRefused) {
  Watching first(Opts());
  // The first watcher has to hold the lock before the second starts; otherwise either of them
  // could win it.
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));

  Watching printed(Opts());
  base::Result<> result;
  // The refusal comes only after LockWait, here 300 ms, has been spent on trying for the lock.
  ASSERT_TRUE(printed.Done(result));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrAlreadyRunning)) << result.error().message();
  ASSERT_TRUE(printed.WaitLines(1));
  EXPECT_EQ(printed.lines(), std::vector<std::string>{std::string(kAlreadyRunningLine)});

  // An in-process watcher says nothing on its output.
  Options quiet = Opts();
  quiet.Deliver = [](std::stop_token, const std::string&, bool) { return base::Ok(); };
  Watching delivered(quiet);
  ASSERT_TRUE(delivered.Done(result));
  EXPECT_TRUE(!result && base::Is(result.error(), ErrAlreadyRunning));
  EXPECT_TRUE(delivered.lines().empty());
  // The refused ones left the running watcher's heartbeat alone.
  EXPECT_TRUE(Running(project_, kConversation));

  first.Stop();
  // Waits for Run's return before looking at the heartbeat, since Stop only asks for the end and
  // does not wait for it.
  ASSERT_TRUE(first.Done(result));
  EXPECT_FALSE(Running(project_, kConversation));
  Watching next(Opts());
  ASSERT_TRUE(testing::Eventually([&] { return Running(project_, kConversation); }))
      << "the lock is free once the first watcher ended";
}

// Follows the three answers of a callback through one watch. With defer at 1, the first offer of
// u1 reads 1 and is deferred, the second reads 0 and is accepted, and n1 comes third. A later line
// that contains "gone" ends Run with ErrSessionGone.
TEST_F(WatchTest, DeliveryCallback) {
  // The callback uses these from the watcher's thread. They are declared before w, so w's
  // destructor has joined that thread before they are destroyed.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> offered;
  std::atomic<int> defer{1};
  Options o = Opts();
  o.Deliver = [&](std::stop_token, const std::string& line, bool urgent) -> base::Result<> {
    std::lock_guard lock(mu);
    // Recorded before the answer is chosen, so a deferred line counts as an offer too and u1
    // appears twice.
    offered.emplace_back(line, urgent);
    if (line.find("gone") != std::string::npos) return base::Error(ErrSessionGone);
    if (defer.fetch_sub(1) > 0) return base::Error(ErrDeferred);
    return base::Ok();
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return offered;
  };
  Watching w(o);
  inbox_.Set({Msg("u1", "urgent", "first"), Msg("n1", "normal", "second")});
  // u1 is deferred once and offered again; the batch waits until the urgent line went.
  ASSERT_TRUE(testing::Eventually([&] { return seen().size() >= 3; }));
  auto got = seen();
  EXPECT_EQ(got[0], std::make_pair(Line(Msg("u1", "urgent", "first")), true));
  EXPECT_EQ(got[1], std::make_pair(Line(Msg("u1", "urgent", "first")), true));
  EXPECT_EQ(got[2], std::make_pair(Line(Msg("n1", "normal", "second")), false));
  EXPECT_EQ(log_.Count("watch delivery deferred session=conversa"), 1u) << log_.Text();

  inbox_.Add(Msg("u2", "urgent", "gone"));
  base::Result<> result;
  ASSERT_TRUE(w.Done(result));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrSessionGone));
  EXPECT_EQ(log_.Count("watch end: session gone session=conversa"), 1u);
  EXPECT_FALSE(fs::exists(paths().Heartbeat));
}

TEST_F(WatchTest, FollowsTheBindingToAnotherServer) {
  // Bound to a tailnet server first, which this process cannot reach: the client made for it
  // must not be the one that polls the http server bound next.
  Bind("tailnet://elsewhere");
  Watching w(Opts());
  // The failed poll proves that a client for the first binding was made and used. Binding the next
  // server any earlier could let the watcher skip the case under test.
  ASSERT_TRUE(testing::Eventually([&] {
    return log_.Count("watch poll failed agent=bob error=get events: ") > 0;
  })) << log_.Text();
  Bind(inbox_.url());
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; })) << log_.Text();
  inbox_.Add(Msg("u1", "urgent", "here"));
  ASSERT_TRUE(w.WaitLines(1));
  EXPECT_EQ(w.lines()[0], Line(Msg("u1", "urgent", "here")));

  // And to a second http server, while the watcher waits in a poll of the first.
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
  FakeInbox other("other");
  // Filled before the binding names this server, so the watcher's first poll of it already finds
  // x1.
  other.Set({Msg("x1", "urgent", "from the other")});
  Bind(other.url());
  inbox_.Add(Msg("u2", "urgent", "nudge"));  // ends the poll held by the first server
  // Three lines: u1, then the nudge u2, which is an ordinary urgent message of the first server,
  // and then x1. The change of binding takes effect only once the held poll has ended.
  ASSERT_TRUE(w.WaitLines(3));
  EXPECT_EQ(w.lines()[2], Line(Msg("x1", "urgent", "from the other")));
}

TEST_F(WatchTest, WaitsWhileUnassigned) {
  auto store = workspace::ConversationStatePath(home_, project_);
  ASSERT_TRUE(store);
  // Undoes the assignment made by SetUp, while the project stays bound.
  ASSERT_TRUE(workspace::NewConversationStore(*store).Release(kConversation));
  inbox_.Set({Msg("u1", "urgent", "a")});
  Watching w(Opts());
  // Looks at the heartbeat file directly, because Running also asks for an assigned conversation
  // and would say false here. An unassigned watcher keeps its heartbeat but sends no query, and
  // starts to poll within the short Unassigned pause after Assign.
  ASSERT_TRUE(testing::Eventually([&] { return Fresh(paths().Heartbeat, HeartbeatMaxAge); }));
  EXPECT_TRUE(inbox_.queries().empty());
  Assign(kConversation, "bob");
  ASSERT_TRUE(w.WaitLines(1));
  EXPECT_EQ(w.lines()[0], Line(Msg("u1", "urgent", "a")));
}

// With the read end closed, a write to the pipe fails with EPIPE. That error can be seen only
// while SIGPIPE is not left at its default action, which would end the process. Run is called on
// the test's own thread with a token that never stops, so the failed write alone has to end it.
TEST_F(WatchTest, FailedWriteEndsTheWatch) {
  auto pipe = os::Pipe();
  ASSERT_TRUE(pipe);
  pipe->read.Reset();
  inbox_.Set({Msg("u1", "urgent", "a")});
  base::Result<> result = watch::Run(std::stop_token(), Opts(), pipe->write.get());
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::IsErrno(result.error(), EPIPE)) << result.error().message();
  EXPECT_FALSE(fs::exists(paths().Heartbeat));
}

TEST_F(WatchTest, SetUpFailures) {
  Options o = Opts();
  o.SessionID.clear();
  base::Result<> result = watch::Run(std::stop_token(), o, -1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "watch requires a session ID");

  // A binding file that cannot be used makes Run fail, unlike a conversation without an agent,
  // which it waits for.
  dir_.Write("project/.palvero/workspace.yaml", "server: x\n");
  result = watch::Run(std::stop_token(), Opts(), -1);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("workspace binding"), std::string::npos)
      << result.error().message();

  // A watch stopped while it waits for the lock ends without an error.
  Bind(inbox_.url());
  Watching holder(Opts());
  ASSERT_TRUE(testing::Eventually([&] { return inbox_.parked() == 1; }));
  std::stop_source stop;
  Options patient = Opts();
  // Far longer than the 300 ms until the stop, so running out of time for the lock cannot be what
  // ends Run. That would give ErrAlreadyRunning instead of success.
  patient.LockWait = std::chrono::seconds(60);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  result = watch::Run(stop.get_token(), patient, -1);
  // Joined before the result is checked, as a std::thread destroyed while joinable ends the
  // process.
  stopper.join();
  EXPECT_TRUE(result) << result.error().message();
}

// The hash gives each file a name of 64 hexadecimal digits and a suffix, whatever characters the
// conversation ID holds, so an ID with a slash cannot change the folder.
TEST_F(WatchTest, PathsOfAConversation) {
  const Paths p = paths();
  auto key = workspace::ProjectKey(project_);
  ASSERT_TRUE(key);
  const std::string dir = home_ + "/state/" + *key + "/watch";
  const std::string base = dir + "/" + base::Sha256Hex(kConversation);
  EXPECT_EQ(p.Dir, dir);
  EXPECT_EQ(p.State, base + ".json");
  EXPECT_EQ(p.Heartbeat, base + ".heartbeat");
  EXPECT_EQ(p.Reminded, base + ".reminded");
  EXPECT_EQ(p.StopBlock, base + ".stopblocks");
  EXPECT_EQ(p.Lock, base + ".lock");
}

TEST_F(WatchTest, AssignedPathsNeedABoundAssignedConversation) {
  EXPECT_TRUE(AssignedPaths(project_, kConversation));
  EXPECT_FALSE(AssignedPaths(project_, ""));
  EXPECT_FALSE(AssignedPaths(project_, "conv-2")) << "not assigned";
  EXPECT_FALSE(AssignedPaths(dir_.path(), kConversation)) << "not bound";
  // The working folder stands in for an empty project folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is set back below. The check in between
  // is an EXPECT, which lets the test go on to that line even when it fails.
  fs::current_path(project_);
  EXPECT_TRUE(AssignedPaths("", kConversation));
  fs::current_path(before);
}

TEST_F(WatchTest, Reminders) {
  const Paths p = paths();
  // The first call finds no reminder file, answers true and touches it, and that makes the next
  // call within ten minutes answer false. The call for conv-2 is false for another reason: that
  // conversation is not assigned.
  EXPECT_TRUE(ReminderDue(project_, kConversation, std::chrono::minutes(10)));
  EXPECT_TRUE(Fresh(p.Reminded, std::chrono::minutes(1)));
  EXPECT_FALSE(ReminderDue(project_, kConversation, std::chrono::minutes(10)));
  EXPECT_FALSE(ReminderDue(project_, "conv-2", std::chrono::minutes(10)));
  ResetReminder(project_, kConversation);
  EXPECT_FALSE(fs::exists(p.Reminded));
  // While a watcher runs nobody is reminded.
  ASSERT_TRUE(Touch(p.Heartbeat));
  EXPECT_FALSE(ReminderDue(project_, kConversation, std::chrono::minutes(10)));
  EXPECT_FALSE(fs::exists(p.Reminded));
  // A zero interval reminds every time.
  ASSERT_TRUE(os::Remove(p.Heartbeat));
  EXPECT_TRUE(ReminderDue(project_, kConversation, base::Duration::zero()));
  EXPECT_TRUE(ReminderDue(project_, kConversation, base::Duration::zero()));
}

TEST(TouchTest, WritesAMissingFileAndRefreshesAnOldOne) {
  TempDir dir;
  // The watch folder does not exist yet, so Touch has to create it as well.
  const std::string path = dir / "watch/x.heartbeat";
  ASSERT_TRUE(Touch(path));
  const std::string text = TempDir::ReadPath(path);
  ASSERT_EQ(text.size(), 21u) << text;  // 2026-01-02T03:04:05Z and a line feed
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text.substr(19), "Z\n");
  EXPECT_EQ(TempDir::Mode(path), 0600);
  EXPECT_TRUE(Fresh(path, std::chrono::seconds(5)));
  // The age must be less than the limit, so with a limit of zero not even a file written just now
  // is fresh. This is also why a zero interval reminds every time.
  EXPECT_FALSE(Fresh(path, base::Duration::zero()));
  // Thirty seconds is twice HeartbeatMaxAge, which leaves no doubt on a slow machine. Setting the
  // time back avoids a real wait.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(30));
  EXPECT_FALSE(Fresh(path, HeartbeatMaxAge));
  ASSERT_TRUE(Touch(path));
  EXPECT_TRUE(Fresh(path, HeartbeatMaxAge));
  EXPECT_EQ(TempDir::ReadPath(path), text) << "a touch leaves the content alone";
  EXPECT_FALSE(Fresh(dir / "missing", HeartbeatMaxAge));
}

// Inside single quotes a POSIX shell expands nothing, so only the single quote itself needs care:
// it closes the quoted part, adds an escaped quote and opens a new part, and it's becomes
// 'it'\''s'. An empty ID must still become '', or the shell would pass no value after --session.
TEST(CommandTest, QuotedForAPosixShell) {
  struct Case {
    std::string shim;
    std::string id;
    std::string want;
  } const cases[] = {
      {"/usr/local/bin/palvero-shim", "0f8fad5b-d9cb-469f-a165-70867728950e",
       "/usr/local/bin/palvero-shim watch --session 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/home/a b/palvero-shim", "ses_1", "'/home/a b/palvero-shim' watch --session ses_1"},
      {"/opt/it's/palvero-shim", "c", "'/opt/it'\\''s/palvero-shim' watch --session c"},
      {"/x/$(id)`id`;|&<>\"*", "c", "'/x/$(id)`id`;|&<>\"*' watch --session c"},
      {"C:\\Users\\a\\palvero-shim", "c", "'C:\\Users\\a\\palvero-shim' watch --session c"},
      {"palvero-shim", "x; rm -rf ~", "palvero-shim watch --session 'x; rm -rf ~'"},
      {"palvero-shim", "$(reboot)", "palvero-shim watch --session '$(reboot)'"},
      {"palvero-shim", "a'b\nc", "palvero-shim watch --session 'a'\\''b\nc'"},
      {"palvero-shim", "", "palvero-shim watch --session ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.shim, c.id), c.want) << c.shim << " " << c.id;
}

}  // namespace
}  // namespace palvero::watch
