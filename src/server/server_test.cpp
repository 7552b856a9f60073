#include "server/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "os/file.h"
#include "os/process.h"
#include "server/routes.h"
#include "store/store.h"
#include "tailnet/embedded.h"
#include "tailnet/localapi.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace palvero::server {

struct ServerTestAccess {
  static std::unique_ptr<Server> Make(Config config, std::unique_ptr<store::Store> store,
                                      httpd::Handler handler) {
    return std::unique_ptr<Server>(
        new Server(std::move(config), std::move(store), std::move(handler)));
  }
};

namespace {

namespace fs = std::filesystem;

TEST(ResolveConfig, Defaults) {
  const std::string wd = *os::WorkingDir();
  struct Case {
    std::string name;
    Config in;
    std::string listen, data_dir;
  } cases[] = {
      {"nothing given", {}, "0.0.0.0:7070", wd + "/data"},
      {"tailnet only", {.Tailnet = {.Enabled = true}}, "127.0.0.1:7070", wd + "/data"},
      {"no plain listener", {.Listen = "none"}, "", wd + "/data"},
      {"tailnet only, no plain listener",
       {.Listen = "none", .Tailnet = {.Enabled = true}},
       "",
       wd + "/data"},
      {"listen kept", {.Listen = "[::1]:9000"}, "[::1]:9000", wd + "/data"},
      {"NONE is an address", {.Listen = "NONE"}, "NONE", wd + "/data"},
      {"relative data dir", {.DataDir = "rel/../x//y/"}, "0.0.0.0:7070", wd + "/x/y"},
      {"absolute data dir cleaned", {.DataDir = "/srv/./d/"}, "0.0.0.0:7070", "/srv/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveConfig(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Listen, c.listen);
    EXPECT_EQ(got->DataDir, c.data_dir);
  }
  // The tailnet settings stay as given.
  Config tailnet{.Tailnet = {.Enabled = true, .Hostname = "h", .AuthKey = "k", .ControlURL = "u"}};
  auto got = ResolveConfig(tailnet);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Tailnet.Enabled);
  EXPECT_EQ(got->Tailnet.Hostname, "h");
  EXPECT_EQ(got->Tailnet.AuthKey, "k");
  EXPECT_EQ(got->Tailnet.ControlURL, "u");
}

TEST(LoopbackOnly, OnlyLoopbackAddresses) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:7070", true},
      {"[::1]:7070", true},
      {"127.0.0.2:1", true},
      {"0.0.0.0:7070", false},
      {":7070", false},
      {"localhost:7070", false},
      {"127.0.0.1", false},
      {"192.168.1.2:7070", false},
      {"[::1]", false},
      {"::1:7070", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackOnly(c.addr), c.want) << c.addr;
}

TEST(New, CreatesTheWorkspacesFolderAndOpensTheStore) {
  testing::TempDir dir;
  auto server = New({.Listen = "127.0.0.1:0", .DataDir = dir / "a/b/data"});
  ASSERT_TRUE(server) << server.error().message();
  auto info = os::Stat(dir / "a/b/data/workspaces");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, os::FileType::kDir);
  EXPECT_EQ(info->mode & 0777, 0755u);
  EXPECT_EQ((*server)->store().dataDir(), dir / "a/b/data");
  EXPECT_FALSE((*server)->TailnetStatus().Enabled);
}

TEST(New, FailuresCreateNothingOrServeNothing) {
  testing::TempDir dir;
  // No tailnet to run a node on: refused before anything is made.
  os::Setenv(std::string(tailnet::kDaemonSocketEnv), dir / "no-daemon.sock");
  auto tailnet = New({.DataDir = dir / "t", .Tailnet = {.Enabled = true}});
  os::Unsetenv(std::string(tailnet::kDaemonSocketEnv));
  ASSERT_FALSE(tailnet);
  EXPECT_TRUE(base::Is(tailnet.error(), tailnet::kErrNoBackend)) << tailnet.error().message();
  EXPECT_FALSE(fs::exists(dir / "t"));

  dir.Write("file", "x");
  auto blocked = New({.DataDir = dir / "file"});
  ASSERT_FALSE(blocked);
}

TEST(ServerRun, AnEndedContextBindsNothing) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  auto server = New({.Listen = "127.0.0.1:" + std::to_string(port), .DataDir = dir.path()});
  ASSERT_TRUE(server);
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(palvero::server::Run(**server, stop.get_token()));
  EXPECT_EQ(testing::Get(port, "/health").status, 0);  // nobody listens
  auto root = (*server)->store().workspaceRoot("main");
  EXPECT_FALSE(!root && base::Is(root.error(), store::kErrStoreClosed));  // still open
}

TEST(ServerRun, WithoutAnyListenerFailsAfterTheDataFolders) {
  testing::TempDir dir;
  auto server = New({.Listen = "none", .DataDir = dir / "data"});
  ASSERT_TRUE(server);
  EXPECT_TRUE(fs::is_directory(dir / "data/workspaces"));
  auto run = palvero::server::Run(**server, std::stop_source().get_token());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), kErrNoListener);
}

TEST(ServerRun, ABindFailureIsTheResult) {
  testing::TempDir dir;
  testing::Listener taken;
  ASSERT_GT(taken.port(), 0);
  auto server = New({.Listen = "127.0.0.1:" + std::to_string(taken.port()), .DataDir = dir.path()});
  ASSERT_TRUE(server);
  auto run = palvero::server::Run(**server, std::stop_source().get_token());
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("address already in use"), std::string::npos)
      << run.error().message();
}

TEST(ServerRun, ServesUntilStoppedThenClosesTheStore) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  auto server = New({.Listen = "127.0.0.1:" + std::to_string(port), .DataDir = dir.path()});
  ASSERT_TRUE(server);
  ASSERT_TRUE(os::Mkdir(dir / "workspaces/main", 0755));
  store::Store& store = (*server)->store();
  ASSERT_TRUE(store.workspaceRoot("main"));

  std::stop_source stop;
  std::promise<void> serving;
  auto done = std::async(std::launch::async, [&] {
    return palvero::server::Run(**server, stop.get_token(), [&] { serving.set_value(); });
  });
  ASSERT_EQ(serving.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  auto health = testing::Get(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  // The plain listener has the filters in front of the router: a foreign Host reaches
  // nothing, admin paths included.
  EXPECT_EQ(testing::Get(port, "/admin/", "evil.example").status, 421);
  EXPECT_EQ(testing::Get(port, "/health", "evil.example").status, 421);
  EXPECT_EQ(testing::Get(port, "/admin/", "127.0.0.1").status, 200);
  EXPECT_EQ(testing::Get(port, "/health", "127.0.0.1", "http://evil.example").status, 403);

  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Closed at the end of Run: later store calls fail instead of touching closed databases.
  auto after = store.workspaceRoot("main");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), store::kErrStoreClosed));
  EXPECT_EQ(testing::Get(port, "/health").status, 0);
}

// A request still running when the stop begins finishes its store work before the store
// closes.
TEST(ServerRun, TheStoreClosesOnlyAfterTheRequestsEnded) {
  testing::TempDir dir;
  ASSERT_TRUE(os::Mkdir(dir / "workspaces", 0755));
  ASSERT_TRUE(os::Mkdir(dir / "workspaces/main", 0755));
  auto store = store::NewStore(dir.path());
  ASSERT_TRUE(store);
  store::Store* borrowed = store->get();

  std::promise<void> entered;
  std::promise<base::Result<std::string>> seen;
  httpd::Handler slow = [&](const httpd::ExchangePtr& ex) {
    entered.set_value();
    // Held until the stop cancels the request context, then it still uses the store.
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_callback wake(ex->stop_token(), [&] {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopped; });
    }
    seen.set_value(borrowed->workspaceRoot("main"));
    writeJSON(ex, 200, errorResponse("late"));
  };
  const int port = testing::FreePort();
  auto server =
      ServerTestAccess::Make({.Listen = "127.0.0.1:" + std::to_string(port), .DataDir = dir.path()},
                             std::move(*store), slow);

  std::stop_source stop;
  std::promise<void> serving;
  auto done = std::async(std::launch::async, [&] {
    return palvero::server::Run(*server, stop.get_token(), [&] { serving.set_value(); });
  });
  ASSERT_EQ(serving.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto reply = std::async(std::launch::async, [&] { return testing::Get(port, "/slow"); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto root = seen.get_future().get();
  EXPECT_TRUE(root) << root.error().message();
  reply.wait();
}

TEST(RunWorkspace, ThisProgramOnlyCreates) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "workspace command requires create, join, status, or leave"},
      {{"remove", "main"}, "unknown workspace command \"remove\""},
      {{"Create", "main"}, "unknown workspace command \"Create\""},
      {{"create"}, "usage: palvero workspace create [--data-dir PATH] <name>"},
      {{"join", "main"}, "workspace join: not available in this build"},
  };
  for (const auto& c : cases) {
    auto r = runWorkspace(std::stop_source().get_token(), c.args);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace palvero::server
