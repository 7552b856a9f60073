// Several processes of the user on one mirror, as gateways and hooks share it: they refresh at
// once, read while others refresh, and die in the middle of a refresh.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirror/mirror.h"
#include "mirror/test_server.h"
#include "mirror/verified.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;
using testing::TempDir;

// A workspace of `notes` notes, told apart by `round`.
snapshot::Package Notes(int round, int notes) {
  std::vector<snapshot::File> files = {{"overview.md", "# Round " + std::to_string(round) + "\n"}};
  for (int i = 0; i < notes; ++i) {
    // Counting from 100000 gives the names one width and makes notes/100000.md the first note,
    // which the test that kills during writing looks for.
    files.push_back({"notes/" + std::to_string(100000 + i) + ".md",
                     "---\nauthor: alice\ntype: note\n---\nnote " + std::to_string(i) +
                         " of round " + std::to_string(round) + "\n"});
  }
  return MakePackage("main", std::move(files));
}

// Each test gets its own home folder and server. The programs from Start and the managers made in
// this process meet only through these two, as separate processes of one user would.
class MirrorProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.url().empty());
    // Cleared so that nothing recorded by an earlier test of this process counts in this one.
    VerifiedFolders::Process().Clear();
  }

  std::unique_ptr<Program> Start(std::vector<std::string> args) const {
    // The shared arguments go in after the command: {"read", "400"} becomes read, home, URL, main,
    // 400. `args` must therefore hold at least the command.
    args.insert(args.begin() + 1, {home_.path(), server_.url(), "main"});
    auto p = std::make_unique<Program>(testing::ProgramOptions{
        .path = PALVERO_MIRROR_REFRESH, .args = std::move(args), .env = {{"PATH", "/usr/bin"}}});
    EXPECT_TRUE(p->started()) << p->start_error();
    return p;
  }
  std::string root() const {
    return home_ / ("mirrors/" + *workspace::ServerKey(server_.url()) + "/main");
  }
  // Made without a client, so whatever it finds must already lie in home_.
  Manager reader() const { return New(home_.path(), std::nullopt); }
  Refreshed RefreshHere() const {
    return New(home_.path(), NewHTTPClientWithClient(std::make_shared<httpc::Client>(), 30s))
        .RefreshIfNeeded({}, server_.url(), "main");
  }
  // The lock file a killed refresh left behind, aged past the point where the next refresh
  // may take it over.
  void AgeLeftLock() const {
    const std::string lock = root() + "/current.json.lock";
    ASSERT_TRUE(fs::exists(lock)) << "a killed refresh leaves its lock file";
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 1min);
  }
  // The snapshot the pointer names is whole and is `want`.
  void ExpectCurrent(const snapshot::Package& want) const {
    auto current = reader().Current(server_.url(), "main");
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(current->ID, want.SnapshotID);
    auto files = snapshot::ReadFiles(current->Path);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, want.Files);
  }

  // Destroyed in reverse order: the server goes first, then the home folder, and the log capture
  // last.
  testing::LogCapture log_;
  TempDir home_;
  TestServer server_;
};

TEST_F(MirrorProcessesTest, RefreshingAtOnceDownloadsOnceAndReadersSeeWholeSnapshots) {
  constexpr int kRefreshers = 5;
  constexpr int kReaders = 3;
  std::vector<std::unique_ptr<Program>> readers;
  // The readers start while the new home is still empty and are waited for only after the last
  // round, so their reads can fall before, between and during the refreshes.
  for (int i = 0; i < kReaders; ++i) readers.push_back(Start({"read", "400"}));

  std::vector<std::string> ids;
  for (int round = 1; round <= 3; ++round) {
    const snapshot::Package package = Notes(round, 300);
    server_.SetPackage(package);
    // The server's count runs on over the rounds, so each round compares with its own starting
    // value.
    const int downloads = server_.Count("/snapshot");
    std::vector<std::unique_ptr<Program>> refreshers;
    for (int i = 0; i < kRefreshers; ++i) refreshers.push_back(Start({"refresh"}));
    int changed = 0;
    for (auto& p : refreshers) {
      ASSERT_EQ(p->Wait(), 0) << p->out() << p->err();
      // The space after the identifier stops a longer one with the same beginning from matching.
      EXPECT_TRUE(p->out().starts_with("id=" + package.SnapshotID + " ")) << p->out();
      changed += p->out().find("changed=1") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(server_.Count("/snapshot") - downloads, 1) << "round " << round;
    // All five report the new identifier, but only the one that brought it in may say it changed:
    // the sum is 1, not 5.
    EXPECT_EQ(changed, 1) << "round " << round;
    ExpectCurrent(package);
    ids.push_back(package.SnapshotID);
  }
  for (auto& p : readers) {
    ASSERT_EQ(p->Wait(), 0) << p->err();
    EXPECT_NE(p->out().find(" torn=0 "), std::string::npos) << p->out() << p->err();
  }
  // `ids` is in round order and a directory listing has no set order, so both are sorted. The
  // comparison is exact: a staging folder left behind would fail it as well as a missing snapshot.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(root() + "/snapshots")) {
    folders.push_back(e.path().filename());
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, ids);
}

TEST_F(MirrorProcessesTest, KilledInTheMiddleOfTheDownloadLeavesTheOldSnapshotCurrent) {
  const snapshot::Package before = Notes(1, 20);
  server_.SetPackage(before);
  ASSERT_FALSE(RefreshHere().error);

  // The next snapshot's body stops half way until the test lets it go.
  const snapshot::Package after = Notes(2, 20);
  server_.SetPackage(after);
  const std::string body = base::json::Write(snapshot::PackageJSON(after));
  testing::Latest<bool> half_sent;
  server_.Handle([&](const httpd::ExchangePtr& ex) {
    // Any other request is answered with the new identifier, so that the refresher sees a change
    // and goes on to the download.
    if (!ex->request().path.ends_with("/snapshot")) {
      return httpd::Reply(ex, 200, "application/json",
                          "{\"workspace\":\"main\",\"snapshot_id\":\"" + after.SnapshotID + "\"}");
    }
    ex->header().Set("Content-Type", "application/json");
    // The full length is announced but only half the body follows, so the client has to go on
    // waiting and the kill lands inside the download.
    ex->header().Set("Content-Length", std::to_string(body.size()));
    ex->WriteHeader(200);
    ex->Write(body.substr(0, body.size() / 2));
    // The half must be on its way before half_sent is set, since the test kills the refresher as
    // soon as it sees that.
    ex->Flush();
    ex->Defer();
    half_sent.Set(true);
  });
  auto refresher = Start({"refresh"});
  bool sent = false;
  ASSERT_TRUE(half_sent.WaitFor(sent)) << refresher->err();
  refresher->Signal(SIGKILL);
  // SIGKILL cannot be caught, so the refresher had no chance to clean up. The code is 137, which
  // tells a kill from an ordinary exit.
  EXPECT_EQ(refresher->Wait(), 128 + SIGKILL);

  ExpectCurrent(before);
  auto pointer = reader().Pointer(server_.url(), "main");
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->ID, before.SnapshotID);

  // Once the dead process's lock counts as left behind, the next refresh completes.
  AgeLeftLock();
  // Takes off the handler, which refers to locals of this test, so that the next download gets the
  // whole body.
  server_.Handle(nullptr);
  Refreshed next = RefreshHere();
  ASSERT_FALSE(next.error) << next.error->message();
  EXPECT_TRUE(next.state.Changed);
  ExpectCurrent(after);
}

TEST_F(MirrorProcessesTest, KilledWhileWritingTheSnapshotLeavesTheOldSnapshotCurrent) {
  const snapshot::Package before = Notes(1, 20);
  server_.SetPackage(before);
  ASSERT_FALSE(RefreshHere().error);

  // With 2000 notes instead of 20 the writing lasts longer, which gives the polling below a chance
  // to catch it.
  const snapshot::Package after = Notes(2, 2000);
  server_.SetPackage(after);
  const std::string snapshots = root() + "/snapshots";
  auto staging_has_files = [&] {
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(snapshots, ec)) {
      // The note inside shows that writing has begun, which the staging folder alone would not.
      if (e.path().filename().string().starts_with(".staging-") &&
          fs::exists(e.path() / "notes/100000.md")) {
        return true;
      }
    }
    return false;
  };
  auto refresher = Start({"refresh"});
  // Caught while the folder is being written; looked at often, since the window is short.
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    caught = staging_has_files();
    if (!caught) std::this_thread::sleep_for(200us);
  }
  ASSERT_TRUE(caught) << refresher->out() << refresher->err();
  refresher->Signal(SIGKILL);
  // Had the refresher finished before the signal, it would have exited with another code, so this
  // also proves that the kill came in time.
  EXPECT_EQ(refresher->Wait(), 128 + SIGKILL) << refresher->out();

  ExpectCurrent(before);
  // A folder written in part never takes the identifier's name.
  if (fs::exists(snapshots + "/" + after.SnapshotID)) {
    // The refresher may have got further between the last look and the signal. A folder with the
    // final name is then allowed, but only if it is complete.
    auto files = snapshot::ReadFiles(snapshots + "/" + after.SnapshotID);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, after.Files);
  }

  AgeLeftLock();
  Refreshed next = RefreshHere();
  ASSERT_FALSE(next.error) << next.error->message();
  ExpectCurrent(after);
}

}  // namespace
}  // namespace palvero::mirror
