#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "store/agents.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

class ActivityTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    UseClock();
  }
  void UseClock() {
    StoreTestAccess::SetClock(*store_, [this] { return base::Time::FromUnix(now_.load()); });
  }
  void Register(std::string_view name) {
    AgentRecord r;
    r.Name = std::string(name);
    r.ClientID = "0123456789abcdef";
    r.ProjectKey = "0123456789abcdef";
    ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, false));
  }
  AgentRecord Stored(std::string_view name) const {
    auto r = readAgentFile(Root() + "/agents/" + std::string(name) + ".md");
    EXPECT_TRUE(r && r->found);
    return r && r->found ? r->record : AgentRecord{};
  }
  // "kind: summary" of the activity and tool events, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const Event& e : StoreTestAccess::Ring(*store_, "ws")) {
      if (e.Kind == "activity" || e.Kind == "tool") {
        EXPECT_EQ(e.Link, "view:roster");
        EXPECT_EQ(e.Body, "");
        out.push_back(e.Kind + ": " + e.Summary);
      }
    }
    return out;
  }

  std::atomic<int64_t> now_{kT0};
};

TEST_F(ActivityTest, ReportsChangeTheActivityAndRecordTools) {
  Register("dev");
  struct Step {
    int64_t at;  // seconds after kT0
    std::string report;
    std::vector<std::string> new_events;
    bool signal;
    std::string activity, activity_at, last_tool, last_tool_at;
  } steps[] = {
      {0, "prompt", {"activity: dev is working"}, true, "working", "2026-01-01T00:00:00Z", "", ""},
      {1, "prompt", {}, false, "working", "2026-01-01T00:00:00Z", "", ""},
      {2, "Prompt", {}, false, "working", "2026-01-01T00:00:00Z", "", ""},
      {2, "", {}, false, "working", "2026-01-01T00:00:00Z", "", ""},
      {3,
       "tool=build",
       {"tool: dev ran build"},
       false,
       "working",
       "2026-01-01T00:00:00Z",
       "build",
       "2026-01-01T00:00:03Z"},
      {7,
       "tool=test",
       {},
       false,
       "working",
       "2026-01-01T00:00:00Z",
       "build",
       "2026-01-01T00:00:03Z"},
      {8,
       "tool=test",
       {"tool: dev ran test"},
       false,
       "working",
       "2026-01-01T00:00:00Z",
       "test",
       "2026-01-01T00:00:08Z"},
      {9,
       "stop",
       {"activity: dev is idle"},
       true,
       "idle",
       "2026-01-01T00:00:09Z",
       "test",
       "2026-01-01T00:00:08Z"},
      // An idle agent's first tool: the tool first, then the change of activity.
      {20,
       "tool=lint",
       {"tool: dev ran lint", "activity: dev is working"},
       true,
       "working",
       "2026-01-01T00:00:20Z",
       "lint",
       "2026-01-01T00:00:20Z"},
      {30,
       "stop",
       {"activity: dev is idle"},
       true,
       "idle",
       "2026-01-01T00:00:30Z",
       "lint",
       "2026-01-01T00:00:20Z"},
      // No name after "tool=": working, but no tool event.
      {31,
       "tool=",
       {"activity: dev is working"},
       true,
       "working",
       "2026-01-01T00:00:31Z",
       "lint",
       "2026-01-01T00:00:20Z"},
  };
  size_t seen = 0;
  for (const Step& s : steps) {
    now_ = kT0 + s.at;
    auto signal = store_->waits().changes("ws");
    store_->agents().RecordActivity("ws", "dev", s.report);
    std::vector<std::string> events = Events();
    ASSERT_GE(events.size(), seen) << s.report;
    EXPECT_EQ(std::vector<std::string>(events.begin() + seen, events.end()), s.new_events)
        << s.at << " " << s.report;
    seen = events.size();
    EXPECT_EQ(signal->raised(), s.signal) << s.at << " " << s.report;
    AgentRecord stored = Stored("dev");
    EXPECT_EQ(stored.Activity, s.activity) << s.at;
    EXPECT_EQ(stored.ActivityAt, s.activity_at) << s.at;
    EXPECT_EQ(stored.LastTool, s.last_tool) << s.at;
    EXPECT_EQ(stored.LastToolAt, s.last_tool_at) << s.at;
    EXPECT_EQ(store_->agents().AgentActivity("ws", "dev"), s.activity) << s.at;
  }
}

TEST_F(ActivityTest, ToolNamesAreCleanedToOneShortLine) {
  Register("dev");
  store_->agents().RecordActivity("ws", "dev", "tool=run\n\tthe  tests");
  EXPECT_EQ(Stored("dev").LastTool, "run the tests");
  now_ += 5;
  store_->agents().RecordActivity("ws", "dev", "tool=" + std::string(200, 'x'));
  EXPECT_EQ(Stored("dev").LastTool, std::string(128, 'x'));
}

TEST_F(ActivityTest, BadNamesAreIgnored) {
  auto signal = store_->waits().changes("ws");
  for (const char* agent : {"Dev", "", "../x", "a b"}) {
    store_->agents().RecordActivity("ws", agent, "prompt");
    EXPECT_EQ(store_->agents().AgentActivity("ws", agent), "");
  }
  store_->agents().RecordActivity("Bad", "dev", "prompt");
  EXPECT_FALSE(signal->raised());
  EXPECT_TRUE(Events().empty());
}

TEST_F(ActivityTest, AgentWithoutRecordGetsEventsAndSignalButNoFile) {
  auto signal = store_->waits().changes("ws");
  store_->agents().RecordActivity("ws", "ghost", "tool=build");
  EXPECT_TRUE(signal->raised());
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"tool: ghost ran build", "activity: ghost is working"}));
  EXPECT_FALSE(fs::exists(Root() + "/agents/ghost.md"));
  EXPECT_EQ(store_->agents().AgentActivity("ws", "ghost"), "working");
  EXPECT_EQ(store_->agents().AgentActivity("ws", "nobody"), "");
}

TEST_F(ActivityTest, AfterARestartTheRecordAnswersUntilTheNextReport) {
  Register("dev");
  store_->agents().RecordActivity("ws", "dev", "prompt");
  Restart();
  UseClock();
  now_ += 10;
  EXPECT_EQ(store_->agents().AgentActivity("ws", "dev"), "working");
  auto signal = store_->waits().changes("ws");
  store_->agents().RecordActivity("ws", "dev", "prompt");  // the first report always counts
  EXPECT_TRUE(signal->raised());
  EXPECT_EQ(Events(), (std::vector<std::string>{"activity: dev is working"}));
  EXPECT_EQ(Stored("dev").ActivityAt, "2026-01-01T00:00:10Z");
}

// A "prompt" and a "stop" that pass the memory state in that order but reach the record in
// either order must leave the record saying what the memory says.
TEST_F(ActivityTest, RecordFollowsTheLatestReportWhenReportsRace) {
  Register("dev");
  // A memory state to start from, so that AgentActivity never needs the store lock below.
  store_->agents().RecordActivity("ws", "dev", "stop");
  for (int round = 0; round < 16; ++round) {
    std::mutex& store_lock = StoreTestAccess::StoreLock(*store_, "ws");
    std::unique_lock hold(store_lock);
    std::thread prompt([&] { store_->agents().RecordActivity("ws", "dev", "prompt"); });
    // AgentActivity reads the memory without the store lock: it shows when a report is past it.
    auto wait_for = [&](std::string_view activity) {
      return testing::Eventually(
          [&] { return store_->agents().AgentActivity("ws", "dev") == activity; });
    };
    const bool prompt_passed = wait_for("working");
    std::thread stop([&] { store_->agents().RecordActivity("ws", "dev", "stop"); });
    const bool stop_passed = wait_for("idle");
    // Both wait for the store lock, the prompt first. Letting go and taking the lock straight
    // back wakes the prompt only to send it behind the stop, so the stop usually writes first:
    // the order the record must survive.
    hold.unlock();
    hold.lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hold.unlock();
    prompt.join();
    stop.join();
    ASSERT_TRUE(prompt_passed && stop_passed);
    ASSERT_EQ(Stored("dev").Activity, "idle") << "round " << round;
  }
}

// The whole-workspace reading that the long polls share agrees with the reading of each
// agent on its own, after a restart when only the records know.
TEST_F(ActivityTest, RecordedActivitiesAgreeWithEachRecord) {
  Register("dev");
  Register("ops");
  Register("quiet");
  store_->agents().RecordActivity("ws", "dev", "prompt");
  store_->agents().RecordActivity("ws", "ops", "stop");
  Write("agents/Not-A-Slug.md", "---\nactivity: working\n---\n");
  Write("agents/broken.md", "not front matter at all");
  Restart();
  UseClock();

  auto all = store_->agents().RecordedActivities("ws");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all,
            (std::map<std::string, std::string, std::less<>>{{"dev", "working"}, {"ops", "idle"}}));
  for (std::string_view agent : {"dev", "ops", "quiet", "broken", "nobody"}) {
    const auto it = all->find(agent);
    EXPECT_EQ(it == all->end() ? "" : it->second, store_->agents().RecordedActivity("ws", agent))
        << agent;
    EXPECT_EQ(store_->agents().RecordedActivity("ws", agent),
              store_->agents().AgentActivity("ws", agent))
        << agent;
    EXPECT_FALSE(store_->agents().LiveActivity("ws", agent)) << agent;
  }
  store_->agents().RecordActivity("ws", "quiet", "prompt");
  EXPECT_EQ(store_->agents().LiveActivity("ws", "quiet"), "working");

  EXPECT_FALSE(store_->agents().RecordedActivities("missing"));
}

TEST_F(ActivityTest, LiveActivitiesOfManyAgentsAnswerAsEachOnItsOwn) {
  store_->agents().RecordActivity("ws", "dev", "prompt");
  store_->agents().RecordActivity("ws", "ops", "stop");
  store_->agents().RecordActivity("other", "qa", "prompt");  // another workspace's agent
  const std::vector<std::string_view> agents = {"ops", "nobody", "Bad Name", "dev", "qa", "dev"};
  const auto live = store_->agents().LiveActivities("ws", agents);
  ASSERT_EQ(live.size(), agents.size());
  for (size_t i = 0; i < agents.size(); ++i) {
    EXPECT_EQ(live[i], store_->agents().LiveActivity("ws", agents[i])) << agents[i];
  }
  EXPECT_EQ(live[0], "idle");
  EXPECT_EQ(live[1], std::nullopt);
  EXPECT_EQ(live[3], "working");
  EXPECT_EQ(live[4], std::nullopt);
}

// The memory kept per agent name is bounded: a caller that makes up a new agent name with
// every request leaves at most kMaxTrackedAgents of them behind, the registered agents' own
// entries stay, and what is past its use (a touch past the write gap, a live activity past
// its retention) goes with time. A report after its entry went counts as a change again.
TEST_F(ActivityTest, MemoryPerAgentNameIsBounded) {
  Register("dev");
  store_->agents().TouchAgent("ws", "dev", "model-a");
  store_->agents().RecordActivity("ws", "dev", "prompt");
  for (int i = 0; i < 3 * static_cast<int>(kMaxTrackedAgents); ++i) {
    const std::string name = "made-up-" + std::to_string(i);
    store_->agents().TouchAgent("ws", name, "");
    store_->agents().RecordActivity("ws", name, "prompt");
    if (i % 100 == 0) now_ += 1;  // a flood of a few minutes
  }
  auto [touched, live] = StoreTestAccess::AgentMemory(*store_);
  EXPECT_LE(touched, kMaxTrackedAgents);
  EXPECT_LE(live, kMaxTrackedAgents);
  EXPECT_TRUE(StoreTestAccess::Live(*store_, "ws", "dev"));

  // Past the gap and the retention, one new name clears what is of no more use.
  now_ += std::chrono::duration_cast<std::chrono::seconds>(kLiveActivityRetention).count() + 1;
  store_->agents().TouchAgent("ws", "latecomer", "");
  store_->agents().RecordActivity("ws", "latecomer", "prompt");
  std::tie(touched, live) = StoreTestAccess::AgentMemory(*store_);
  EXPECT_EQ(touched, 1u);
  EXPECT_EQ(live, 1u);
  EXPECT_FALSE(StoreTestAccess::Live(*store_, "ws", "dev"));
  // dev's activity is still known from its record, and its next report counts as a change.
  EXPECT_EQ(store_->agents().AgentActivity("ws", "dev"), "working");
  ASSERT_EQ(Events().back(), "activity: latecomer is working");
  store_->agents().RecordActivity("ws", "dev", "prompt");
  EXPECT_EQ(Events().back(), "activity: dev is working");
}

}  // namespace
}  // namespace palvero::store
