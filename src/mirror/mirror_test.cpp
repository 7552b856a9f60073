/*
 * Runs the mirror against a test HTTP server and a temporary client home, then checks the returned
 * states as well as the bytes, modes and folder names left on the disk. A typical test gives the
 * server a package, refreshes through a new manager, disturbs the server, the pointer or the
 * snapshot folder, and looks again through Pointer, Current or another refresh. Managers share
 * what they know only through the home and the process-wide record of verified folders, which the
 * fixture clears before each of its tests. Error texts are part of what is checked, often only by
 * their beginning where a detail from the parser or the system follows.
 */
#include "mirror/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "mirror/paths.h"
#include "mirror/test_server.h"
#include "mirror/verified.h"
#include "os/file.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Only the overview varies. Two different texts give packages with different identifiers, and the
// same text gives the same identifier again, which lets a test name a snapshot without keeping its
// package.
snapshot::Package Workspace(std::string overview) {
  return MakePackage("main", {{"overview.md", std::move(overview)},
                              {"rules/build.md", "# palvero workspace rule: build\nmake\n"},
                              {"notes/01J.md", "---\nauthor: alice\ntype: note\n---\nhi\n"},
                              {"inbox/bob/01K.md", "---\nid: 01K\nsender: alice\n---\nping\n"}});
}

// The names of the entries of a folder, or none when it is missing.
std::vector<std::string> Names(const std::string& dir) {
  // With the error code, a folder that cannot be opened gives an iterator already at its end, so
  // the result is empty and nothing is thrown. The sort is needed because the system lists entries
  // in no fixed order.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The log capture is declared first, so it is there before the server starts and goes away after
// the server, the home and the transport are gone.
class MirrorTest : public ::testing::Test {
 protected:
  // Without a server address no test can mean anything, so this stops the test at once. The
  // verified folders outlive a single test because they belong to the process, so they are cleared
  // here.
  void SetUp() override {
    ASSERT_FALSE(server_.url().empty());
    VerifiedFolders::Process().Clear();
  }

  // A new manager for each call shows that what one learns reaches the next through the disk or
  // the process-wide record, not through the object.
  Manager mirrors() const {
    return New(home_.path(), NewHTTPClientWithClient(transport_, std::chrono::seconds(10)));
  }
  // Spells out the layout on the disk by hand, so a change of that layout shows up as failing
  // tests.
  std::string root() const {
    return home_ / ("mirrors/" + *workspace::ServerKey(server_.url()) + "/main");
  }
  std::string snapshots() const { return root() + "/snapshots"; }
  std::string pointer() const { return TempDir::ReadPath(root() + "/current.json"); }

  // The empty stop token can never be triggered, so these refreshes end by success or by an error.
  Refreshed Refresh() const { return mirrors().RefreshIfNeeded({}, server_.url(), "main"); }
  // Refreshes from the package, which must succeed.
  State Mirror(const snapshot::Package& package) {
    // Uses EXPECT, since the ASSERT macros need a function that returns void. The message after it
    // is evaluated only on failure, so an absent error is not dereferenced.
    server_.SetPackage(package);
    Refreshed r = Refresh();
    EXPECT_FALSE(r.error) << r.error->message();
    return r.state;
  }

  testing::LogCapture log_;
  TempDir home_;
  TestServer server_;
  std::shared_ptr<httpc::Client> transport_ = std::make_shared<httpc::Client>();
};

// Follows one mirror through three stages: the first download, a second refresh with nothing new,
// and a move to another snapshot. The request counts and the pointer's write time show what a
// returned state alone could not.
TEST_F(MirrorTest, FirstRefreshPromotesAndAnUnchangedOneWritesNothing) {
  const snapshot::Package package = Workspace("# Overview\n");
  server_.SetPackage(package);
  Refreshed first = Refresh();
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_TRUE(first.state.Changed);
  EXPECT_FALSE(first.state.Stale);
  EXPECT_EQ(first.state.ID, package.SnapshotID);
  EXPECT_EQ(first.state.Path, snapshots() + "/" + package.SnapshotID);
  EXPECT_EQ(pointer(), "{\"snapshot_id\":\"" + package.SnapshotID + "\"}\n");
  // The mirror holds the user's messages, so files are readable by the owner only, and folders,
  // including nested ones, can be entered by the owner only.
  EXPECT_EQ(TempDir::Mode(root() + "/current.json"), 0600);
  EXPECT_EQ(TempDir::Mode(snapshots()), 0700);
  EXPECT_EQ(TempDir::Mode(first.state.Path + "/inbox/bob"), 0700);
  EXPECT_EQ(TempDir::Mode(first.state.Path + "/inbox/bob/01K.md"), 0600);
  for (const snapshot::File& f : package.Files) {
    EXPECT_EQ(TempDir::ReadPath(first.state.Path + "/" + f.Path), f.Content) << f.Path;
  }
  EXPECT_EQ(Names(snapshots()), std::vector<std::string>{package.SnapshotID})
      << "the staging folder is gone";
  // The lock that refreshes take turns under must leave no file behind once the refresh is over.
  EXPECT_FALSE(fs::exists(root() + "/current.json.lock"));

  // Kept to prove that the second refresh does not rewrite the pointer even with equal bytes,
  // which comparing contents would miss.
  const auto pointer_time = fs::last_write_time(root() + "/current.json");
  Refreshed again = Refresh();
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_FALSE(again.state.Changed);
  EXPECT_FALSE(again.state.Stale);
  EXPECT_EQ(again.state.Path, first.state.Path);
  // Two refreshes ask for the identifier twice but fetch the package once.
  EXPECT_EQ(server_.Count("/snapshot"), 1) << "an unchanged snapshot is not downloaded again";
  EXPECT_EQ(server_.Count("/snapshot-id"), 2);
  EXPECT_EQ(fs::last_write_time(root() + "/current.json"), pointer_time);

  auto current = mirrors().Current(server_.url(), "main");
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ID, package.SnapshotID);
  // Server URLs that name the same server share the mirror.
  const std::string loud = "HTTP://" + server_.url().substr(7) + "/";
  auto same = New(home_.path(), std::nullopt).Pointer(loud, "main");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Path, first.state.Path);

  const snapshot::Package next = Workspace("# Overview, revised\n");
  State moved = Mirror(next);
  EXPECT_TRUE(moved.Changed);
  EXPECT_EQ(pointer(), "{\"snapshot_id\":\"" + next.SnapshotID + "\"}\n");
  // Names are sorted, and which of the two hashes is smaller is not known beforehand, hence min
  // and max. The older folder is seconds old, well under pruneMinAge, and within the keepSnapshots
  // limit too.
  EXPECT_EQ(Names(snapshots()),
            (std::vector<std::string>{std::min(package.SnapshotID, next.SnapshotID),
                                      std::max(package.SnapshotID, next.SnapshotID)}))
      << "the older folder stays for readers that still use it";
}

// A failing refresh must give its error and, once a mirror exists, the old snapshot marked stale,
// with pointer and folders untouched. The cases run in order and build on each other's server
// setup, so moving one can change what another tests.
TEST_F(MirrorTest, FailedRefreshesHandBackTheVerifiedSnapshotAsStale) {
  testing::LogCapture& log = log_;
  // Without a mirror there is nothing to fall back on.
  server_.Handle([](const httpd::ExchangePtr& ex) {
    httpd::Reply(ex, 500, "application/json", "{\"error\":\"failed to build snapshot\"}");
  });
  Refreshed none = Refresh();
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.state.Path.empty());
  EXPECT_EQ(none.error->message(),
            "refresh mirror: get snapshot ID: unexpected HTTP status 500 Internal Server Error: "
            "failed to build snapshot");
  EXPECT_EQ(log.Count("mirror refresh failed workspace=main using_stale=false"), 1u);
  // Removes the failing handler, so that the server answers from its package again.
  server_.Handle(nullptr);

  const snapshot::Package package = Workspace("# Overview\n");
  const State good = Mirror(package);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const snapshot::Package other = Workspace("# Another\n");
  // The handler set by the first case stays until the second removes it. The last case replaces
  // only the package bytes, so the identifier announced is still the one the case before it set.
  const Case cases[] = {
      {"server away",
       [&] {
         server_.Handle([](const httpd::ExchangePtr& ex) {
           httpd::Reply(ex, 503, "text/plain", "restarting\n");
         });
       },
       "refresh mirror: get snapshot ID: unexpected HTTP status 503 Service Unavailable: "
       "restarting"},
      {"snapshot differs from the announced identifier",
       [&] {
         server_.Handle(nullptr);
         server_.SetPackage(other);
         snapshot::Package swapped = other;
         // The server goes on announcing the identifier of `other` while the package carries this
         // one. It does not fit the package's contents either, so the expected text also pins down
         // that the comparison with the announced identifier comes before the hash check.
         swapped.SnapshotID = Workspace("# Third\n").SnapshotID;
         server_.SetPackageBytes(base::json::Write(snapshot::PackageJSON(swapped)));
       },
       "refresh mirror: downloaded snapshot ID \"" + Workspace("# Third\n").SnapshotID +
           "\" differs from announced ID \"" + other.SnapshotID + "\""},
      {"content differs from its identifier",
       [&] {
         server_.SetPackage(other);
         snapshot::Package forged = other;
         // The identifier stays as announced and only a file's bytes change, so nothing but
         // recomputing the hash can reveal it.
         forged.Files[0].Content += "tampered";
         server_.SetPackageBytes(base::json::Write(snapshot::PackageJSON(forged)));
       },
       "refresh mirror: validate snapshot: snapshot ID mismatch: got \"" + other.SnapshotID + "\""},
      {"another workspace's snapshot",
       [&] {
         snapshot::Package elsewhere = other;
         // Files and identifier agree here, and only the workspace name is wrong. The hash check
         // would pass, so the name needs its own check.
         elsewhere.Workspace = "side";
         server_.SetPackageBytes(base::json::Write(snapshot::PackageJSON(elsewhere)));
       },
       "refresh mirror: get snapshot: workspace mismatch: got \"side\", want \"main\""},
  };
  for (const Case& c : cases) {
    // Starts the capture afresh, so that the single log line expected below belongs to this case
    // and not to an earlier one.
    log.Restart();
    c.arrange();
    Refreshed r = Refresh();
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_TRUE(r.error->message().starts_with(c.error)) << c.what << ": " << r.error->message();
    EXPECT_TRUE(r.state.Stale) << c.what;
    EXPECT_FALSE(r.state.Changed) << c.what;
    EXPECT_EQ(r.state.ID, good.ID) << c.what;
    EXPECT_EQ(r.state.Path, good.Path) << c.what;
    EXPECT_EQ(pointer(), "{\"snapshot_id\":\"" + package.SnapshotID + "\"}\n") << c.what;
    // The list holds just the good snapshot, so a refused download leaves neither a staging folder
    // nor a second snapshot behind.
    EXPECT_EQ(Names(snapshots()), std::vector<std::string>{package.SnapshotID}) << c.what;
    EXPECT_EQ(log.Count("mirror refresh failed workspace=main using_stale=true error="), 1u)
        << c.what;
  }

  // A manager that only reads cannot refresh, and says so.
  Refreshed reader = New(home_.path(), std::nullopt).RefreshIfNeeded({}, server_.url(), "main");
  ASSERT_TRUE(reader.error);
  EXPECT_EQ(reader.error->message(), "refresh mirror: HTTP client is nil");
  // An error and a usable state come together here: having no client prevents the refresh, not the
  // reading of what is already mirrored.
  EXPECT_TRUE(reader.state.Stale);
  EXPECT_EQ(reader.state.ID, package.SnapshotID);
}

// Each name is tried twice, first directly on promote and then through a refresh, so the disk
// stays protected even when a package does not come through the client.
TEST_F(MirrorTest, NamesFromTheServerAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The two names with a NUL need their lengths, 10 + 1 + 7 = 18 and 10 + 1 + 3 = 14 bytes.
  // Without them the string would end at the NUL and become the harmless "notes/a.md", which is
  // accepted.
  const Case cases[] = {
      {"/etc/passwd", "path must be a clean relative slash-separated path"},
      {"../outside.md", "path must be a clean relative slash-separated path"},
      {"notes/../../outside.md", "path must be a clean relative slash-separated path"},
      {"notes//a.md", "path must be a clean relative slash-separated path"},
      {"notes/./a.md", "path must be a clean relative slash-separated path"},
      {"notes/", "path must be a clean relative slash-separated path"},
      {std::string("notes/a.md\0../../x", 18), "path must not contain a NUL byte"},
      {std::string("notes/a.md\0.md", 14), "path must not contain a NUL byte"},
      {"notes\\a.md", "path must be a non-empty relative slash-separated path"},
      {"c:notes.md", "path must be a non-empty relative slash-separated path"},
      {".", "path must be a non-empty relative slash-separated path"},
      {"", "path must be a non-empty relative slash-separated path"},
      {"notes/\xff.md", "path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The bad name comes last, after files that would have been written first.
    snapshot::Package package = Workspace("# Overview\n");
    package.Files.push_back({c.name, "x"});
    package.SnapshotID = snapshot::ComputeID(package.Files);
    // The identifier was computed with the bad name in the list, so it matches the contents and
    // the refusal can only come from the check of the name.
    auto promoted = promote(root(), package);
    ASSERT_FALSE(promoted) << c.name;
    EXPECT_TRUE(promoted.error().message().ends_with(c.error)) << promoted.error().message();
    // Even the snapshots folder must be missing, so all names have to be checked before the first
    // folder is made. Checking each name just before its file is written would fail here, since
    // good files come first.
    EXPECT_FALSE(fs::exists(snapshots())) << c.name << ": nothing may reach the disk";
    EXPECT_FALSE(fs::exists(root() + "/current.json"));

    // Through a refresh too, whichever check sees the name first.
    server_.SetPackage(package);
    // Only the presence of an error is checked, since the client may refuse the package with a
    // different text than promote does. The path is empty because this home has never held a good
    // snapshot.
    Refreshed r = Refresh();
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.state.Path.empty());
    EXPECT_FALSE(fs::exists(snapshots())) << c.name;
  }
  EXPECT_FALSE(fs::exists(home_ / "outside.md"));
  EXPECT_FALSE(fs::exists(root() + "/outside.md"));
}

// Each case damages a folder that has just been verified, expects Current to refuse it, and lets a
// refresh repair it. The repaired mirror is the starting point of the next case.
TEST_F(MirrorTest, DamagedSnapshotIsDetectedAndReplaced) {
  const snapshot::Package package = Workspace("# Overview\n");
  const State state = Mirror(package);
  ASSERT_TRUE(mirrors().Current(server_.url(), "main"));

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  };
  // A changed, missing or extra file shows as a different hash. A link is refused while the folder
  // is being read, before there is a hash to compare, so its error is another one.
  const Case cases[] = {
      {"edited in place",
       [&] { std::ofstream(state.Path + "/overview.md", std::ios::app) << "edited"; },
       "current mirror contents do not match its snapshot ID"},
      {"file removed", [&] { fs::remove(state.Path + "/rules/build.md"); },
       "current mirror contents do not match its snapshot ID"},
      {"file added", [&] { TempDir::WritePath(state.Path + "/notes/extra.md", "x"); },
       "current mirror contents do not match its snapshot ID"},
      {"link put in", [&] { fs::create_symlink("/etc/hostname", state.Path + "/notes/l.md"); },
       "validate current mirror: read workspace: symlink is not allowed: \"notes/l.md\""},
  };
  for (const Case& c : cases) {
    // Verified (and watched) first, so the damage must show through the watch.
    ASSERT_TRUE(mirrors().Current(server_.url(), "main")) << c.what;
    c.damage();
    auto current = mirrors().Current(server_.url(), "main");
    ASSERT_FALSE(current) << c.what;
    EXPECT_EQ(current.error().message(), c.error) << c.what;
    EXPECT_TRUE(mirrors().Pointer(server_.url(), "main")) << "the pointer itself is fine";

    // The next refresh downloads the same identifier again and replaces the folder.
    const int downloads = server_.Count("/snapshot");
    Refreshed r = Refresh();
    ASSERT_FALSE(r.error) << c.what << ": " << r.error->message();
    // The server still announces the identifier that the pointer names, so a refresh that compared
    // only identifiers would report nothing to do and leave the damage in place.
    EXPECT_TRUE(r.state.Changed);
    EXPECT_EQ(r.state.Path, state.Path);
    EXPECT_EQ(server_.Count("/snapshot"), downloads + 1);
    EXPECT_TRUE(mirrors().Current(server_.url(), "main")) << c.what;
    EXPECT_EQ(TempDir::ReadPath(state.Path + "/overview.md"), "# Overview\n");
    EXPECT_EQ(Names(snapshots()), std::vector<std::string>{package.SnapshotID})
        << "neither staging nor quarantine is left";
  }

  // A folder of the identifier that is whole is kept as it is.
  const auto before = os::Lstat(state.Path);
  auto kept = promote(root(), package);
  ASSERT_TRUE(kept) << kept.error().message();
  const auto after = os::Lstat(state.Path);
  ASSERT_TRUE(before && after);
  // Compares the identity of the folder, not its path. A new folder renamed to the same path would
  // be a different file to the system, so this shows that promote left the whole one in place.
  EXPECT_TRUE(os::SameFile(*before, *after));
  EXPECT_EQ(Names(snapshots()), std::vector<std::string>{package.SnapshotID});
}

// Writes the pointer by hand in several forms. White space around the value is accepted, while
// extra keys, a second value, stray bytes and malformed identifiers are refused before a folder is
// looked for.
TEST_F(MirrorTest, PointerIsReadStrictly) {
  const State state = Mirror(Workspace("# Overview\n"));
  const std::string good = pointer();
  const std::string id = state.ID;
  struct Case {
    const char* what;
    std::string content;  // empty: the file is removed
    std::string error;
  };
  std::string upper = id;
  // Starts at 7, the length of "sha256-", so the prefix stays valid and only the hash part is
  // turned to upper case.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // An empty `error` marks a pointer that must be accepted. The "no folder" case has a well-formed
  // identifier, 64 hex digits after the prefix, so it passes the decoding and fails only when the
  // folder is inspected.
  const Case cases[] = {
      {"compact", good, ""},
      {"spaced", "\n{ \"snapshot_id\" : \"" + id + "\" }\n\n", ""},
      {"missing", "", "read current mirror: open " + root() + "/current.json: no such file"},
      {"added key", "{\"snapshot_id\":\"" + id + "\",\"at\":1}\n",
       "decode current mirror: unexpected property \"at\""},
      {"two objects", good + good, "decode current mirror: multiple JSON values"},
      {"trailing bytes", good + "#", "decode current mirror: invalid JSON: "},
      {"upper case", "{\"snapshot_id\":\"" + upper + "\"}\n",
       "decode current mirror: invalid snapshot ID \"" + upper + "\""},
      {"names a folder above", "{\"snapshot_id\":\"../../x\"}\n",
       "decode current mirror: invalid snapshot ID \"../../x\""},
      {"no folder", "{\"snapshot_id\":\"sha256-" + std::string(64, 'a') + "\"}\n",
       "inspect current mirror: lstat " + snapshots() + "/sha256-" + std::string(64, 'a') +
           ": no such file"},
  };
  for (const Case& c : cases) {
    // Removed first in each round, so that an empty `content` really tests a missing file and not
    // the pointer of the round before.
    fs::remove(root() + "/current.json");
    if (!c.content.empty()) TempDir::WritePath(root() + "/current.json", c.content);
    auto got = New(home_.path(), std::nullopt).Pointer(server_.url(), "main");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->ID, id);
      EXPECT_EQ(got->Path, state.Path);
      EXPECT_FALSE(got->Stale || got->Changed);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // Current depends on the same pointer, so it must fail wherever Pointer does. Its text is
      // left unchecked here.
      EXPECT_FALSE(mirrors().Current(server_.url(), "main")) << c.what;
    }
  }

  // The identifier's folder replaced by a link to a whole copy is not a snapshot folder.
  TempDir::WritePath(root() + "/current.json", good);
  fs::rename(state.Path, home_ / "copy");
  // Everything read through the link would still match the identifier, so only a look at the link
  // itself, without following it, can tell that this is no snapshot folder.
  fs::create_directory_symlink(home_ / "copy", state.Path);
  auto linked = mirrors().Pointer(server_.url(), "main");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "current mirror path is not a directory");

  struct Root {
    std::string home, server, workspace, error;
  };
  // Both "" and "." count as an empty home. The third has an upper-case letter in the workspace
  // name, and the last lacks the scheme that a server address needs.
  const Root roots[] = {
      {"", server_.url(), "main", "mirror home is empty"},
      {".", server_.url(), "main", "mirror home is empty"},
      {home_.path(), server_.url(), "Main", "invalid workspace \"Main\": "},
      {home_.path(), "127.0.0.1:1", "main", "compute server key: "},
  };
  for (const Root& r : roots) {
    Manager m = New(r.home, std::nullopt);
    // The lambda turns the state and error of a refresh into a plain result, so that one loop body
    // can check all three entry points. The managers have no client, yet the error about the home,
    // name or address is expected, so that check has to come before the one for the client.
    for (const auto& got : {m.Pointer(r.server, r.workspace), m.Current(r.server, r.workspace),
                            [&]() -> base::Result<State> {
                              Refreshed x = m.RefreshIfNeeded({}, r.server, r.workspace);
                              EXPECT_TRUE(x.state.Path.empty());
                              if (x.error) return *x.error;
                              return x.state;
                            }()}) {
      ASSERT_FALSE(got) << r.error;
      EXPECT_TRUE(got.error().message().starts_with(r.error)) << got.error().message();
    }
  }
}

// Works on the State alone: ReadFile and ListFiles go by its Path and do not check the identifier
// again, so folders and links can be added to the snapshot freely here.
TEST_F(MirrorTest, ReadingFilesOfASnapshot) {
  State state = Mirror(Workspace("# Overview\n"));
  // Made by hand, since a package lists only files. It separates a prefix that exists but holds
  // nothing from one that is missing.
  fs::create_directories(state.Path + "/empty");
  struct Case {
    std::string name;
    std::string content;  // when the read succeeds
    std::string error;    // else the error's beginning
  };
  const Case cases[] = {
      {"overview.md", "# Overview\n", ""},
      {"inbox/bob/01K.md", "---\nid: 01K\nsender: alice\n---\nping\n", ""},
      {"notes/../overview.md", "", "path must be a clean relative slash-separated path"},
      {"/overview.md", "", "path must be a clean relative slash-separated path"},
      {"notes\\01J.md", "", "path must be a non-empty relative slash-separated path"},
      {"rules", "", "mirror path \"rules\" is not a regular file"},
      {"missing.md", "", "lstat " + state.Path + "/missing.md: no such file"},
  };
  for (const Case& c : cases) {
    auto got = state.ReadFile(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // The kind of error must survive and not only its text, so that callers can tell a missing file
  // from a failed read.
  EXPECT_TRUE(base::IsNotExist(state.ReadFile("missing.md").error()));

  using Paths = std::vector<std::string>;
  const Paths all = {"inbox/bob/01K.md", "notes/01J.md", "overview.md", "rules/build.md"};
  EXPECT_EQ(state.ListFiles("").value_or(Paths{}), all);
  EXPECT_EQ(state.ListFiles(".").value_or(Paths{}), all);
  EXPECT_EQ(state.ListFiles("inbox").value_or(Paths{}), Paths{"inbox/bob/01K.md"});
  // A prefix that names a file gives that one file. Paths are given from the snapshot's root and
  // not from the prefix, as the "inbox" line shows too.
  EXPECT_EQ(state.ListFiles("notes/01J.md").value_or(Paths{}), Paths{"notes/01J.md"});
  // The fallback is wrong on purpose: with an empty one, an error would look just like the empty
  // list expected here.
  EXPECT_EQ(state.ListFiles("empty").value_or(Paths{"x"}), Paths{});
  auto missing = state.ListFiles("memories");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
  EXPECT_FALSE(state.ListFiles("../x"));

  // Links are refused wherever they are met.
  fs::create_symlink(state.Path + "/rules", state.Path + "/linked");
  // Both links point to places inside the snapshot and are still refused, so it does not matter
  // where a link leads.
  fs::create_symlink(state.Path + "/overview.md", state.Path + "/notes/linked.md");
  // The link is a folder on the way to the file, so each part of the path has to be checked, not
  // just the last. The error names the part that is the link.
  EXPECT_EQ(state.ReadFile("linked/build.md").error().message(),
            "symlink is not allowed at \"" + state.Path + "/linked\"");
  EXPECT_EQ(state.ReadFile("notes/linked.md").error().message(),
            "symlink is not allowed at \"" + state.Path + "/notes/linked.md\"");
  // Two links are in the tree by now. The one reported is "linked", which sorts before
  // "notes/linked.md".
  EXPECT_EQ(state.ListFiles("").error().message(),
            "mirror contains symlink at \"" + state.Path + "/linked\"");
  EXPECT_EQ(state.ListFiles("linked").error().message(),
            "symlink is not allowed at \"" + state.Path + "/linked\"");
  State through_link = state;
  fs::create_directory_symlink(state.Path, home_ / "alias");
  // Here the root is the link, which a check of only the parts below it would miss.
  through_link.Path = home_ / "alias";
  EXPECT_EQ(through_link.ReadFile("overview.md").error().message(), "mirror root is a symlink");
}

// Four threads refresh and read through one manager while the server keeps switching between two
// snapshots. Readers take no lock, so this is where a half-written pointer or folder would show.
TEST_F(MirrorTest, OneManagerServesManyThreads) {
  const snapshot::Package a = Workspace("# A\n");
  const snapshot::Package b = Workspace("# B\n");
  // Gives the threads a snapshot before they start. Without it, Current could fail and a refused
  // refresh would have nothing to fall back on.
  Mirror(a);
  const Manager shared = mirrors();
  std::atomic<bool> done{false};
  std::jthread flipper([&] {
    // Begins with `b` because `a` is already served, so the first step is a real change. Twenty
    // steps of 5 ms keep the threads busy for at least 100 ms.
    for (int i = 0; i < 20; ++i) {
      server_.SetPackage(i % 2 == 0 ? b : a);
      std::this_thread::sleep_for(5ms);
    }
    done = true;
  });
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> seen;
  // Called from several threads at once: the counter is atomic, but the list of texts needs the
  // lock.
  auto fail = [&](std::string what) {
    ++failures;
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!done) {
        Refreshed r = shared.RefreshIfNeeded({}, server_.url(), "main");
        // The server may change its snapshot between the identifier and the download: that
        // refresh is refused and hands back the snapshot from before.
        if (r.error &&
            !(r.error->message().find("differs from announced ID") != std::string::npos &&
              r.state.Stale && (r.state.ID == a.SnapshotID || r.state.ID == b.SnapshotID))) {
          fail(r.error->message());
        }
        auto current = shared.Current(server_.url(), "main");
        // Unlike a refresh, Current has no excuse here: whichever snapshot the pointer names must
        // be complete at that moment.
        if (!current) fail(current.error().message());
        if (current) {
          auto overview = current->ReadFile("overview.md");
          if (!overview || (*overview != "# A\n" && *overview != "# B\n")) fail("overview");
        }
      }
    });
  }
  // Destroying the threads joins them. They leave their loops once `done` is set, and only after
  // the join can `seen` be read without the lock.
  workers.clear();
  EXPECT_EQ(failures, 0) << ::testing::PrintToString(seen);
}

// Works on the text of the paths alone, so none of them has to exist. `want` is the joined path
// when `ok` is true and otherwise the error.
TEST(MirrorPaths, SafeLocalPath) {
  struct Case {
    std::string root, name, want;
    bool ok;
  };
  // A slash at the end of the root is not doubled, and a relative root stays relative. An empty
  // root and "." are both refused, as with the home of a manager.
  const Case cases[] = {
      {"/m/s", "notes/a.md", "/m/s/notes/a.md", true},
      {"/m/s/", "a", "/m/s/a", true},
      {"rel", "a/b", "rel/a/b", true},
      {"", "a", "mirror root is empty", false},
      {".", "a", "mirror root is empty", false},
      {"/m/s", "a/../../b", "path must be a clean relative slash-separated path", false},
      {"/m/s", "a:b", "path must be a non-empty relative slash-separated path", false},
  };
  for (const Case& c : cases) {
    auto got = safeLocalPath(c.root, c.name);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace palvero::mirror
