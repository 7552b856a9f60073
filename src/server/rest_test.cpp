#include "server/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpd/test_exchange.h"
#include "release/release.h"
#include "server/events_wake.h"
#include "server/request_filter.h"
#include "server/route_test_util.h"
#include "snapshot/snapshot.h"
#include "store/client_builds.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"

namespace palvero::server {
namespace {

constexpr std::string_view kClientID = "0123456789abcdef";
constexpr std::string_view kProjectKey = "fedcba9876543210";

nlohmann::ordered_json JSON(const httpc::Response& r) {
  auto j = base::json::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : nlohmann::ordered_json();
}

std::string Registration(std::string_view name) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!name.empty()) j["name"] = name;
  j["client_id"] = kClientID;
  j["project_key"] = kProjectKey;
  j["role"] = "builds things";
  return base::json::Write(j);
}

class RestTest : public FilesHTTPFixture {
 protected:
  void SetUp() override {
    FilesHTTPFixture::SetUp();
    if (HasFatalFailure()) return;
    // Waits re-check often so that a stopped client is noticed quickly.
    store::StoreTestAccess::SetIntervals(*store_, std::chrono::milliseconds(50),
                                         std::chrono::milliseconds(50));
    Write("overview.md", "# Overview\n");
  }
  std::string WS(std::string_view rest) const {
    return "/api/v1/workspaces/ws/" + std::string(rest);
  }
  void Register(std::string_view name) {
    auto r = Do("POST", WS("agents/" + std::string(name)), "", Registration(name));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  std::string ViewID(std::string_view agent) {
    auto r = Do("GET", WS("snapshot-id"), agent);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r).value("view_id", "");
  }
  void PlaceBuild() {
    release::Manifest m;
    m.Platform = "linux-amd64";
    m.BuildTime = "2026-12-20T00:00:00Z";
    m.SHA256 = std::string(64, 'a');
    m.Size = 1;
    dir_.Write("data/clients/linux-amd64/manifest.json",
               base::json::Write(release::ManifestJSON(m)));
  }
  std::shared_ptr<httpd::TestExchange> Exchange(std::string method) {
    auto ex = httpd::TestExchange::Make(std::move(method));
    return ex;
  }
};

TEST_F(RestTest, SnapshotAndIdentifiers) {
  PlaceBuild();
  auto pkg = scanSnapshot(*store_, Root(), "ws");
  ASSERT_TRUE(pkg) << pkg.error().message();

  auto full = Do("GET", WS("snapshot"));
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, base::json::Write(snapshot::PackageJSON(*pkg), {.trailing_newline = true}));
  EXPECT_EQ(full.header.Get("X-Palvero-Client-Builds"), "linux-amd64=2026-12-20T00:00:00Z");

  auto bare = Do("GET", WS("snapshot-id"));
  ASSERT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"workspace":"ws","snapshot_id":")" + pkg->SnapshotID + "\"}\n");
  EXPECT_EQ(bare.header.Get("X-Palvero-Client-Builds"), "linux-amd64=2026-12-20T00:00:00Z");

  auto named = Do("GET", WS("snapshot-id"), "tester");
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.body, R"({"workspace":"ws","snapshot_id":")" + pkg->SnapshotID +
                            R"(","view_id":")" + snapshot::ComputeViewID(pkg->Files, "tester") +
                            R"(","shared_id":")" + snapshot::ComputeSharedID(pkg->Files) + "\"}\n");
}

// The snapshot's bytes are made straight from the package, and are those of its JSON record
// for every text a file may hold.
TEST_F(RestTest, SnapshotBytesAreThoseOfItsRecord) {
  snapshot::Package pkg;
  pkg.Workspace = "ws";
  pkg.SnapshotID = "sha256-x";
  pkg.Files = {{"a.md", "<b>&\"quotes\"\\ \t\n\r\x01\x1f\x7f"},
               {"b.md", "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80"},
               {"c.md", ""}};
  EXPECT_EQ(PackageReplyBytes(pkg),
            base::json::Write(snapshot::PackageJSON(pkg), {.trailing_newline = true}));
  pkg.Files.clear();
  EXPECT_EQ(PackageReplyBytes(pkg),
            base::json::Write(snapshot::PackageJSON(pkg), {.trailing_newline = true}));
}

// What a crash or an operator left in the workspace never fails its snapshot: the torn
// leftover of a write is no file of it, and a file that cannot be served is left out and
// logged once, however many requests meet it.
TEST_F(RestTest, ABadFileNeverFailsTheSnapshot) {
  Write("notes/.01J00000000000000000000001.md.tmp-0123456789abcdef", "torn \xe2\x82");
  Write("notes/bad.md", "not UTF-8 \xff");
  Write("notes/c:d.md", "an unsafe name");
  testing::LogCapture log;
  for (std::string_view route : {"snapshot", "snapshot-id", "agents/tester/events", "snapshot"}) {
    SCOPED_TRACE(route);
    auto r = Do("GET", WS(route), "tester");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(JSON(r).value("snapshot_id", "").empty());
  }
  auto full = JSON(Do("GET", WS("snapshot")));
  std::vector<std::string> paths;
  for (const auto& f : full["files"]) paths.push_back(f["path"].get<std::string>());
  EXPECT_EQ(paths, std::vector<std::string>{"overview.md"});
  EXPECT_EQ(log.Count("http snapshot skipped file workspace=ws path=\"notes/bad.md\""), 1u);
  EXPECT_EQ(log.Count("http snapshot skipped file workspace=ws path=\"notes/c:d.md\""), 1u);
  EXPECT_EQ(log.Count(".tmp-"), 0u);
}

TEST_F(RestTest, SnapshotIdentifiersTouchTheAgent) {
  Register("tester");
  const std::string before = Read("agents/tester.md");
  Advance(std::chrono::hours(1));
  ASSERT_EQ(Do("GET", WS("snapshot-id")).status, 200);
  EXPECT_EQ(Read("agents/tester.md"), before);  // no agent named, none touched
  ASSERT_EQ(Do("GET", WS("snapshot-id"), "tester", "",
               {{"X-Palvero-Model", "model-x"}, {"X-Palvero-Activity", "prompt"}})
                .status,
            200);
  const std::string after = Read("agents/tester.md");
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("model-x"), std::string::npos) << after;
  EXPECT_FALSE(store_->agents().AgentActivity("ws", "tester").empty());
}

TEST_F(RestTest, HeaderValuesWithLineBreaksAreRefused) {
  Register("tester");
  const std::string before = Read("agents/tester.md");
  for (std::string bad :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    for (std::string_view header : {"X-Palvero-Model", "X-Palvero-Activity"}) {
      SCOPED_TRACE(std::string(header) + " " + base::json::QuoteString(bad));
      auto ex = Exchange("GET");
      ex->req.header.Set("X-Palvero-Agent", "tester");
      ex->req.header.Set(header, bad);
      serveSnapshot(*router_, ex, "ws", true);
      EXPECT_EQ(ex->code, 400);
      EXPECT_EQ(ex->body, R"({"error":"invalid )" + std::string(header) + " header\"}\n");
    }
  }
  EXPECT_EQ(Read("agents/tester.md"), before);
}

TEST_F(RestTest, WorkspaceFoldersThatAreNone) {
  dir_.Write("data/workspaces/plain", "a file");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/workspaces/nope/snapshot", 404, R"({"error":"workspace not found"})"},
      {"/api/v1/workspaces/plain/snapshot", 404, R"({"error":"workspace not found"})"},
      {"/api/v1/workspaces/plain/snapshot-id", 404, R"({"error":"workspace not found"})"},
      {"/api/v1/workspaces/plain/agents/tester/events", 404, R"({"error":"workspace not found"})"},
      {"/api/v1/workspaces/ws/agents/Tester/events", 400, R"({"error":"invalid agent"})"},
      {"/api/v1/workspaces/ws/agents/team/events", 400, R"({"error":"invalid agent"})"},
      {"/api/v1/workspaces/ws/agents/tester/events?wait=-1", 400, R"({"error":"invalid wait"})"},
      {"/api/v1/workspaces/ws/agents/tester/events?wait=abc", 400, R"({"error":"invalid wait"})"},
      {"/api/v1/workspaces/ws/agents/tester/events?wait=1.5", 400, R"({"error":"invalid wait"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // A "workspaces" folder that is a link cannot be inspected safely.
  std::filesystem::rename(data_ + "/workspaces", data_ + "/real");
  std::filesystem::create_directory_symlink(data_ + "/real", data_ + "/workspaces");
  auto r = Do("GET", WS("snapshot"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to inspect workspace"})"
                    "\n");
}

TEST_F(RestTest, EventsWithoutSinceAnswerAtOnce) {
  PlaceBuild();
  auto r = Do("GET", WS("agents/tester/events"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto pkg = scanSnapshot(*store_, Root(), "ws");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(r.body, R"({"workspace":"ws","agent":"tester","snapshot_id":")" + pkg->SnapshotID +
                        R"(","view_id":")" + snapshot::ComputeViewID(pkg->Files, "tester") +
                        R"(","messages":[],"changed":true})"
                        "\n");
  EXPECT_EQ(r.header.Get("X-Palvero-Client-Builds"), "linux-amd64=2026-12-20T00:00:00Z");
}

// The events reply is written message by message, in the bytes of its JSON record.
TEST_F(RestTest, EventsReplyBytesAreThoseOfItsRecord) {
  for (std::string content :
       {std::string("<b>&\"\\\n\t"), std::string(300 * 1024, 'm'), std::string()}) {
    ASSERT_TRUE(
        store_->messages().postMessage("ws", "tester", "task", "urgent", content, "builder", ""));
  }
  auto r = Do("GET", WS("agents/tester/events?activity="));
  ASSERT_EQ(r.status, 200);
  auto inbox = store_->messages().ListInbox("ws", "tester");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 3u);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& m : *inbox) messages.push_back(store::InboxMessageJSON(m));
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  const auto got = JSON(r);
  want["workspace"] = "ws";
  want["agent"] = "tester";
  want["snapshot_id"] = got["snapshot_id"];
  want["view_id"] = got["view_id"];
  want["messages"] = std::move(messages);
  want["changed"] = true;
  EXPECT_EQ(r.body, base::json::Write(want, {.trailing_newline = true}));
}

// A wait too long to parse is still a wait, of the most there is.
TEST_F(RestTest, EventsWaitsAreClamped) {
  for (std::string wait : {"99999999999999999999", "%2B99999999999999999999"}) {
    SCOPED_TRACE(wait);
    const std::string view = ViewID("tester");
    auto poll = std::async(std::launch::async, [&] {
      return Do("GET", WS("agents/tester/events?wait=" + wait + "&since=" + view));
    });
    ASSERT_TRUE(
        testing::Eventually([&] { return store_->waits().listening("ws", "tester").listening; }));
    ASSERT_TRUE(store_->messages().postMessage("ws", "tester", "info", "normal", "wake " + wait,
                                               "builder", ""));
    auto woke = poll.get();
    ASSERT_EQ(woke.status, 200) << woke.body;
    EXPECT_EQ(JSON(woke)["changed"], true);
  }
  for (std::string wait : {"-99999999999999999999", "1e9", "ten"}) {
    auto r = Do("GET", WS("agents/tester/events?wait=" + wait));
    EXPECT_EQ(r.status, 400) << wait;
    EXPECT_EQ(r.body, "{\"error\":\"invalid wait\"}\n");
  }
}

TEST_F(RestTest, EventsWaitForTheAgentsView) {
  const std::string view = ViewID("tester");
  // Nothing changes: the wait runs out.
  auto quiet = Do("GET", WS("agents/tester/events?wait=1&since=" + view));
  ASSERT_EQ(quiet.status, 200);
  EXPECT_EQ(JSON(quiet)["changed"], false);
  auto now = Do("GET", WS("agents/tester/events?wait=0&since=" + view));
  EXPECT_EQ(JSON(now)["changed"], false);

  // A message to the agent changes its view and ends the wait early.
  auto poll = std::async(std::launch::async, [&] {
    return Do("GET", WS("agents/tester/events?wait=120&since=" + view));
  });
  (void)testing::Eventually([&] { return store_->waits().listening("ws", "tester").listening; });
  ASSERT_TRUE(store_->waits().listening("ws", "tester").listening);
  EXPECT_EQ(store_->waits().listening("ws", "tester").wake, "wait");
  ASSERT_TRUE(
      store_->messages().postMessage("ws", "tester", "info", "normal", "hello", "builder", ""));
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto woke = poll.get();
  ASSERT_EQ(woke.status, 200);
  auto body = JSON(woke);
  EXPECT_EQ(body["changed"], true);
  EXPECT_NE(body["view_id"], view);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["content"], "hello");
}

TEST_F(RestTest, WakeKinds) {
  const std::string view = ViewID("tester");
  struct Case {
    std::string wake, kind;
  } cases[] = {{"monitor", "monitor"}, {"MONITOR", "wait"}, {"", "wait"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wake);
    httpc::Request req;
    req.url = base_ + WS("agents/tester/events?wait=60&wake=" + c.wake + "&since=" + view);
    std::stop_source stop;
    auto poll = std::async(std::launch::async, [&] { return client_.Do(req, stop.get_token()); });
    (void)testing::Eventually([&] { return store_->waits().listening("ws", "tester").listening; });
    EXPECT_EQ(store_->waits().listening("ws", "tester").wake, c.kind);
    stop.request_stop();
    EXPECT_FALSE(poll.get());
    (void)testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 0; });
    // The ended poll stops listening after its short grace; the next case must not read its
    // wake mode.
    EXPECT_TRUE(
        testing::Eventually([&] { return !store_->waits().listening("ws", "tester").listening; }));
  }
}

TEST_F(RestTest, EventsCompareTheActivityWhenAsked) {
  Register("tester");
  store_->agents().RecordActivity("ws", "tester", "prompt");
  const std::string activity = store_->agents().AgentActivity("ws", "tester");
  ASSERT_FALSE(activity.empty());
  const std::string view = ViewID("tester");
  struct Case {
    std::string query;
    bool changed;
  } cases[] = {
      {"&activity=", true},  // present and empty differs from the current activity
      {"&activity=" + activity, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", WS("agents/tester/events?wait=0&since=" + view + c.query));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(JSON(r)["changed"], c.changed);
    EXPECT_EQ(JSON(r)["activity"], activity);
  }
}

TEST_F(RestTest, AStoppedPollHoldsNothing) {
  const std::string view = ViewID("tester");
  httpc::Request req;
  req.url = base_ + WS("agents/tester/events?wait=300&since=" + view);
  std::stop_source stop;
  auto poll = std::async(std::launch::async, [&] { return client_.Do(req, stop.get_token()); });
  (void)testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) != 0; });
  ASSERT_EQ(store::StoreTestAccess::PendingWaits(*store_), 1u);
  stop.request_stop();
  EXPECT_FALSE(poll.get());
  (void)testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 0; });
  EXPECT_EQ(store::StoreTestAccess::PendingWaits(*store_), 0u);
}

// One change answers every parked poll whose view it changed, each with its own agent's
// view and inbox, and leaves the others parked; a message reaches only its agent's polls.
TEST_F(RestTest, OneChangeWakesEveryParkedPollOfTheWorkspace) {
  const std::vector<std::string> agents = {"ann", "bob", "cid"};
  std::map<std::string, std::string> views;
  for (const std::string& a : agents) views[a] = ViewID(a);
  auto poll = [&](const std::string& agent) {
    return std::async(std::launch::async, [&, agent] {
      return Do("GET", WS("agents/" + agent + "/events?wait=120&since=" + views[agent]));
    });
  };
  auto parked = [&](size_t n) {
    return testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == n; });
  };

  // A message to ann: only her two polls answer, with the message.
  std::vector<std::future<httpc::Response>> polls;
  for (const std::string& a : agents) {
    polls.push_back(poll(a));
    polls.push_back(poll(a));
  }
  ASSERT_TRUE(parked(6));
  ASSERT_TRUE(
      store_->messages().postMessage("ws", "ann", "info", "normal", "for ann", "builder", ""));
  for (int i : {0, 1}) {
    auto r = polls[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = JSON(r);
    EXPECT_EQ(body["agent"], "ann");
    EXPECT_EQ(body["changed"], true);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["content"], "for ann");
    views["ann"] = body["view_id"];
  }
  ASSERT_TRUE(parked(4));
  for (size_t i = 2; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  // A note changes every view: every parked poll answers, each with its agent's view.
  polls.push_back(poll("ann"));
  ASSERT_TRUE(parked(5));
  ASSERT_TRUE(store_->notes().AddNote("ws", {.Content = "a note for all"}, "builder"));
  for (size_t i = 2; i < polls.size(); ++i) {
    auto r = polls[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = JSON(r);
    const std::string agent = body["agent"];
    EXPECT_EQ(body["changed"], true) << agent;
    EXPECT_NE(body["view_id"], views[agent]) << agent;
    EXPECT_EQ(body["view_id"], ViewID(agent)) << agent;
    EXPECT_EQ(body["messages"].size(), agent == "ann" ? 1u : 0u) << agent;
  }
  EXPECT_TRUE(parked(0));
  EXPECT_TRUE(testing::Eventually([&] {
    for (const std::string& a : agents) {
      if (store_->waits().listening("ws", a).listening) return false;
    }
    return true;
  }));
}

// More polls than one slice of a round checks: the slices go side by side, and every poll
// gets its own agent's reply on its own connection.
TEST_F(RestTest, AWakeOfManyPollsAnswersEachOnItsConnection) {
  constexpr int kPolls = 300;
  // Every agent's view, from one snapshot (asking for an identifier touches the agent).
  auto views = [&] {
    std::vector<std::string> out;
    auto r = Do("GET", WS("snapshot"));
    auto pkg = snapshot::ParsePackage(r.body);
    EXPECT_TRUE(pkg) << r.body;
    for (int i = 0; pkg && i < kPolls; ++i) {
      out.push_back(snapshot::ComputeViewID(pkg->Files, "p" + std::to_string(i)));
    }
    return out;
  };
  const std::vector<std::string> before = views();
  ASSERT_EQ(before.size(), static_cast<size_t>(kPolls));
  const std::string address = base_.substr(std::string_view("http://").size());
  std::vector<std::unique_ptr<testing::RawConn>> conns;
  for (int i = 0; i < kPolls; ++i) {
    conns.push_back(std::make_unique<testing::RawConn>(address));
    ASSERT_TRUE(conns.back()->Send("GET " + WS("agents/p" + std::to_string(i)) +
                                   "/events?wait=120&since=" + before[i] +
                                   " HTTP/1.1\r\nHost: test\r\n\r\n"));
  }
  ASSERT_TRUE(
      testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == kPolls; }));
  ASSERT_TRUE(store_->notes().AddNote("ws", {.Content = "wakes them all"}, "builder"));
  const std::vector<std::string> after = views();
  ASSERT_EQ(after.size(), static_cast<size_t>(kPolls));
  for (int i = 0; i < kPolls; ++i) {
    testing::RawReply r = conns[i]->Read();
    ASSERT_EQ(r.status, 200) << i;
    auto body = base::json::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["agent"], "p" + std::to_string(i));
    EXPECT_EQ((*body)["changed"], true);
    EXPECT_EQ((*body)["view_id"], after[i]);
    EXPECT_NE(after[i], before[i]);
  }
  EXPECT_TRUE(
      testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 0; }));
}

// Polls whose clients left between two changes, a few and more than the parked ones left:
// the next change still answers the poll that stayed, and only it.
TEST_F(RestTest, PollsThatLeftBetweenChangesLeaveTheRestParked) {
  const std::string address = base_.substr(std::string_view("http://").size());
  auto send_poll = [&](testing::RawConn& c, const std::string& agent) {
    return c.Send("GET " + WS("agents/" + agent + "/events?wait=120&since=" + ViewID(agent)) +
                  " HTTP/1.1\r\nHost: test\r\n\r\n");
  };
  for (const int left : {5, 150}) {
    SCOPED_TRACE(left);
    testing::RawConn kept(address);
    ASSERT_TRUE(send_poll(kept, "stays"));
    {
      std::vector<std::unique_ptr<testing::RawConn>> gone;
      for (int i = 0; i < left; ++i) {
        gone.push_back(std::make_unique<testing::RawConn>(address));
        ASSERT_TRUE(send_poll(*gone.back(), "goes" + std::to_string(i % 7)));
      }
      ASSERT_TRUE(testing::Eventually(
          [&] { return store::StoreTestAccess::PendingWaits(*store_) == 1u + left; }));
    }
    ASSERT_TRUE(
        testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 1; }));
    ASSERT_TRUE(store_->notes().AddNote("ws", {.Content = "after they left"}, "builder"));
    testing::RawReply r = kept.Read();
    ASSERT_EQ(r.status, 200);
    auto body = base::json::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["agent"], "stays");
    EXPECT_EQ((*body)["changed"], true);
    EXPECT_TRUE(
        testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 0; }));
  }
}

// A message that arrives after a wake's package was built, before the replies are made, is in
// those replies: the inbox is read for every reply, never taken from the package.
TEST_F(RestTest, AMessageAfterThePackageIsInTheReply) {
  const std::string view = ViewID("tester");
  std::atomic<bool> once{false};
  router_->wake().SetAfterBuildForTest([&] {
    if (once.exchange(true)) return;
    ASSERT_TRUE(store_->messages().postMessage("ws", "tester", "info", "normal", "just after",
                                               "builder", ""));
  });
  // At once (no since), and woken by a change: both replies hold the message.
  for (std::string query : {std::string("wait=0"), "wait=120&since=" + view}) {
    SCOPED_TRACE(query);
    const bool parks = query != "wait=0";
    once = parks;  // a parked poll's first check goes by untouched
    auto poll = std::async(std::launch::async,
                           [&] { return Do("GET", WS("agents/tester/events?" + query)); });
    if (parks) {
      ASSERT_TRUE(
          testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 1; }));
      once = false;
      ASSERT_TRUE(store_->notes().AddNote("ws", {.Content = "wake"}, "builder"));
    }
    auto r = poll.get();
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = JSON(r);
    EXPECT_EQ(body["changed"], true);
    bool found = false;
    for (const auto& m : body["messages"]) found |= m["content"] == "just after";
    EXPECT_TRUE(found) << r.body;
    for (const auto& m : body["messages"]) {
      ASSERT_TRUE(
          store_->messages().AcknowledgeMessage("ws", m["id"].get<std::string>(), "tester"));
    }
  }
  router_->wake().SetAfterBuildForTest(nullptr);
}

TEST_F(RestTest, RosterAndRegistration) {
  auto empty = Do("GET", WS("roster"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"workspace":"ws","agents":[]})"
                        "\n");

  // Without a name the path names the agent.
  auto r = Do("POST", WS("agents/builder"), "", Registration(""));
  ASSERT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  auto roster = Do("GET", WS("roster"));
  ASSERT_EQ(roster.status, 200);
  auto agents = JSON(roster)["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["name"], "builder");
  EXPECT_EQ(agents[0]["role"], "builds things");

  std::string long_body = Registration("builder");
  long_body.insert(long_body.size() - 1, ",\"project\":\"" + std::string(16384, 'p') + "\"");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {Registration("other"), 400, R"({"error":"agent name does not match path"})"},
      {R"({"name":"builder","color":"red"})", 400, R"({"error":"invalid registration body"})"},
      {R"({"name":"builder","listening":"yes"})", 400, R"({"error":"invalid registration body"})"},
      {R"({"name":"builder","takeover":1})", 400, R"({"error":"invalid registration body"})"},
      {R"(["builder"])", 400, R"({"error":"invalid registration body"})"},
      {"", 400, R"({"error":"invalid registration body"})"},
      {long_body, 400, R"({"error":"invalid registration body"})"},
      {R"({"name":"builder","client_id":"xyz"})", 400,
       R"({"error":"invalid agent: client_id must be hexadecimal"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto got = Do("POST", WS("agents/builder"), "", c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.reply + "\n");
  }
}

TEST_F(RestTest, RegistrationTakesTheRequestsOrigin) {
  nlohmann::ordered_json body = base::json::Parse(Registration("builder")).value();
  body["via_kind"] = "ip";
  body["via"] = "10.0.0.9";
  body["via_at"] = "2020-01-01T00:00:00Z";
  const std::string text = base::json::Write(body);
  auto ex = Exchange("POST");
  ex->req.body = text;
  httpd::Handler wrapped =
      withVia([this](const httpd::ExchangePtr& e) { registerAgent(*router_, e, "ws", "builder"); },
              [](const httpd::Request&) {
                return store::Via{"tailnet", "laptop"};
              });
  wrapped(ex);
  ASSERT_EQ(ex->code, 204) << ex->body;
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].ViaKind, "tailnet");
  EXPECT_EQ((*agents)[0].Via, "laptop");
  EXPECT_EQ((*agents)[0].ViaAt, "2026-03-01T09:30:00Z");

  // Without an origin the body's route stays as sent.
  body["name"] = "tester";
  auto plain = Exchange("POST");
  plain->req.body = base::json::Write(body);
  registerAgent(*router_, plain, "ws", "tester");
  ASSERT_EQ(plain->code, 204) << plain->body;
  agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[1].ViaKind, "ip");
  EXPECT_EQ((*agents)[1].Via, "10.0.0.9");
  EXPECT_EQ((*agents)[1].ViaAt, "2020-01-01T00:00:00Z");
}

TEST_F(RestTest, RemovalAnswersTheSameEitherWay) {
  Register("builder");
  auto wrong = Do("DELETE", WS("agents/builder?client_id=ffffffffffffffff&project_key=") +
                                std::string(kProjectKey));
  EXPECT_EQ(wrong.status, 204);
  EXPECT_TRUE(Exists(Root() + "/agents/builder.md"));
  auto right = Do("DELETE", WS("agents/builder?client_id=") + std::string(kClientID) +
                                "&project_key=" + std::string(kProjectKey));
  EXPECT_EQ(right.status, 204);
  EXPECT_FALSE(Exists(Root() + "/agents/builder.md"));
  auto again = Do("DELETE", WS("agents/builder?client_id=") + std::string(kClientID) +
                                "&project_key=" + std::string(kProjectKey));
  EXPECT_EQ(again.status, 204);
}

}  // namespace
}  // namespace palvero::server
