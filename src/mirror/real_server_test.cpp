// The client and the mirror against the real server program on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mirror/client.h"
#include "mirror/mirror.h"
#include "mirror/verified.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/program.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace palvero::mirror {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ProgramOptions;
using testing::TempDir;

constexpr std::string_view kClient = "0123456789abcdef0123456789abcdef";
// Differs from kClient, so that a second client can claim a name already held.
constexpr std::string_view kOtherClient = "fedcba9876543210fedcba9876543210";
const std::string kProject(64, 'a');

// Each test creates a workspace and runs the server program on it in a temporary folder; api_ and
// the mirrors reach it over HTTP at url_.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VerifiedFolders::Process().Clear();
    const std::string palvero = testing::BinDir() + "/palvero";
    // The server's home is apart from the "client-home" the test gives to the mirror, so the two
    // share no home folder. HOME also points into the temporary folder, not at the home of whoever
    // runs the test.
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}, {"PALVERO_HOME", dir_ / "server-home"}};
    // The workspace is created before the server starts. Both commands run in the same folder with
    // the same relative "data", which is how the server finds it.
    auto created = testing::RunProgram(
        {.path = palvero,
         .args = {"--no-file-log", "workspace", "create", "--data-dir", "data", "main"},
         .env = env,
         .dir = dir_.path()});
    ASSERT_EQ(created.code, 0) << created.err;
    // Chosen here rather than by the server, because both url_ and --listen need it before the
    // start.
    const int port = testing::FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    server_ = std::make_unique<Program>(
        ProgramOptions{.path = palvero,
                       .args = {"--no-file-log", "server", "--listen",
                                "127.0.0.1:" + std::to_string(port), "--data-dir", "data"},
                       .env = env,
                       .dir = dir_.path()});
    ASSERT_TRUE(server_->started()) << server_->start_error();
    // A started process may not be listening yet, so the health call is repeated until it
    // succeeds.
    ASSERT_TRUE(testing::Eventually([&] { return api_.CheckHealth({}, url_).has_value(); }))
        << server_->err();
  }

  testing::LogCapture log_;
  TempDir dir_;
  std::string url_;
  // Declared after dir_ and so destroyed before it: the program object goes while its working
  // folder still exists.
  std::unique_ptr<Program> server_;
  HTTPClient api_ = NewHTTPClientWithClient(std::make_shared<httpc::Client>(), 10s);
};

TEST_F(RealServerTest, MirrorAndRosterRoundTrip) {
  auto health = api_.CheckHealth({}, url_);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, "ok");

  // A new home holds no snapshot, so the first refresh has to report a change.
  Manager mirrors = New(dir_ / "client-home", api_);
  Refreshed first = mirrors.RefreshIfNeeded({}, url_, "main");
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_TRUE(first.state.Changed);
  auto overview = first.state.ReadFile("overview.md");
  ASSERT_TRUE(overview) << overview.error().message();
  auto current = mirrors.Current(url_, "main");
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ID, first.state.ID);
  // Nothing has happened on the server since, so the same identifier must come back without a
  // change.
  Refreshed same = mirrors.RefreshIfNeeded({}, url_, "main");
  ASSERT_FALSE(same.error) << same.error->message();
  EXPECT_FALSE(same.state.Changed);

  AgentRegistration alice{.Name = "alice",
                          .ClientID = std::string(kClient),
                          .ProjectKey = kProject,
                          .Host = "devbox",
                          .Client = "claude"};
  ASSERT_TRUE(api_.RegisterAgent({}, url_, "main", alice));
  // Only the client identifier differs from alice's registration, so the refusal can come from
  // nothing else.
  AgentRegistration intruder = alice;
  intruder.ClientID = std::string(kOtherClient);
  auto held = api_.RegisterAgent({}, url_, "main", intruder);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrAgentNameInUse)) << held.error().message();
  // With Refresh set, a name that was never registered is an error, not a new registration.
  auto nobody = api_.RegisterAgent(
      {}, url_, "main",
      {.Name = "bob", .ClientID = std::string(kClient), .ProjectKey = kProject, .Refresh = true});
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(base::Is(nobody.error(), ErrAgentNotRegistered)) << nobody.error().message();

  // The roster is part of the snapshot: the registration is a new one.
  Refreshed joined = mirrors.RefreshIfNeeded({}, url_, "main");
  ASSERT_FALSE(joined.error) << joined.error->message();
  EXPECT_TRUE(joined.state.Changed);
  auto roster = joined.state.ReadFile("roster.md");
  ASSERT_TRUE(roster) << roster.error().message();
  EXPECT_NE(roster->find("alice"), std::string::npos) << *roster;

  auto ids = api_.GetSnapshotIDFor({}, url_, "main", {.Agent = "alice", .Model = "opus"});
  ASSERT_TRUE(ids) << ids.error().message();
  // Asking on behalf of an agent must not change the snapshot's own identifier: it equals the one
  // the mirror has just fetched, with the view and shared identifiers beside it.
  EXPECT_EQ(ids->ID, joined.state.ID);
  EXPECT_FALSE(ids->ViewID.empty());
  EXPECT_FALSE(ids->SharedID.empty());
  auto events = api_.GetEvents({}, url_, "main", "alice", "", "", 5s, "wait");
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->Agent, "alice");
  // The two calls must agree on alice's view, since nothing changed between them.
  EXPECT_EQ(events->ViewID, ids->ViewID);
  EXPECT_TRUE(events->Messages.empty());

  // Uses the client and project that alice registered with. The mirror is not refreshed after
  // this, so `joined` remains its latest snapshot, which the last check relies on.
  ASSERT_TRUE(api_.UnregisterAgent({}, url_, "main", "alice", kClient, kProject));
  auto missing = api_.GetSnapshot({}, url_, "nope");
  ASSERT_FALSE(missing);
  // The status is read from the typed error, not from its text; the text is compared separately
  // below.
  const StatusError* status = base::As<StatusError>(missing.error());
  ASSERT_NE(status, nullptr) << missing.error().message();
  EXPECT_EQ(status->Code, 404);
  EXPECT_EQ(missing.error().message(),
            "get snapshot: unexpected HTTP status 404 Not Found: workspace not found");

  // With the server gone the mirror still answers, marked stale.
  server_->Kill();
  // Waits until the process has ended, as it might otherwise still answer the refresh.
  server_->Wait();
  Refreshed away = mirrors.RefreshIfNeeded({}, url_, "main");
  // Error and state come back together: the failed refresh is reported, and the state still names
  // the last snapshot fetched.
  ASSERT_TRUE(away.error);
  EXPECT_TRUE(away.state.Stale);
  EXPECT_EQ(away.state.ID, joined.state.ID);
}

}  // namespace
}  // namespace palvero::mirror
