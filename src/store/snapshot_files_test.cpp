// The in-memory snapshot files against reading the folder whole: generated workspaces changed
// through the store and by hand between the calls (files added, edited in place, removed,
// renamed, folders removed, moved or replaced by a link, links, special files, unsafe names,
// content that is not UTF-8, reserved names on disk, files in the folders a snapshot skips),
// and after every step the package, the refused entries and every identifier compared with
// the full reading's.

#include "store/snapshot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "store/snapshot_cache.h"
#include "store/store_test_util.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgents[] = {"ana", "bo", "cy"};
constexpr std::string_view kWords[] = {"alpha", "beta", "Über", "日本語", "x", "", "line\n"};
// Folders a file may land in: shared ones, personal ones, nested ones, skipped ones.
constexpr std::string_view kFolders[] = {
    "",           "notes",   "notes",       "memories", "rules",     "inbox/ana", "inbox/bo",
    "inbox/cy/x", "catchup", "deep/a/b",    "deep",     "archive",   "agents",    "tasks",
    "files",      ".convoq", "scheduled/q", "inbox",    "notes/sub", "zz",
};
// Names, some of them special: reserved at the top, unsafe, leftovers of interrupted writes.
constexpr std::string_view kNames[] = {
    "a.md",        "b.md",          "c.txt",  "ana.md",        "bo.md",  "roster.md",
    "tasks.md",    "settings.json", "01.md",  "02.md",         "x:y.md", "back\\slash.md",
    "\xff\xfe.md", "archive",       "agents", ".a.md.tmp-123", "zz.md",  "overview.md",
};

class SnapshotFilesFixture : public StoreFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  template <typename T>
  T Pick(std::span<const T> from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  int Upto(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

  std::string Path(std::string_view rel) const {
    return rel.empty() ? Root() : Root() + "/" + std::string(rel);
  }
  std::string Text() {
    std::string out;
    for (int i = Upto(6); i >= 0; --i) out += std::string(Pick<std::string_view>(kWords)) + " ";
    if (Chance(5)) out += "\xff";  // not UTF-8: refused
    return out;
  }
  std::string RandomRel() {
    const std::string folder(Pick<std::string_view>(kFolders));
    const std::string name(Pick<std::string_view>(kNames));
    return folder.empty() ? name : folder + "/" + name;
  }
  // Every entry below the root, folders included, in a stable order.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(fs::relative(it->path(), Root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string AnyEntry() {
    std::vector<std::string> all = Entries();
    if (all.empty()) return "";
    return all[static_cast<size_t>(Upto(static_cast<int>(all.size()) - 1))];
  }
  void WriteFile(const std::string& rel, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(Path(rel)).parent_path(), ec);
    // Never through a link, and never into a pipe, which would wait for a reader.
    const fs::file_status st = fs::symlink_status(Path(rel));
    if (ec || (fs::exists(st) && !fs::is_regular_file(st))) return;
    // In place when the file is there, as an editor saving over it does.
    auto fd = os::OpenWrite(Path(rel), 0644);
    if (!fd) return;
    ASSERT_TRUE(os::Truncate(fd->get(), 0));
    ASSERT_TRUE(os::WriteAll(fd->get(), bytes));
  }

  void Change() {
    std::error_code ec;
    const std::string ws(kWorkspace);
    const std::string agent(Pick<std::string_view>(kAgents));
    switch (Upto(19)) {
      case 0: {
        NoteInput in;
        in.Content = "note " + Text();
        (void)store_->notes().AddNote(ws, in, agent);
        break;
      }
      case 1:
        (void)store_->notes().CreateMemory(ws, "memory " + Text(), agent);
        break;
      case 2:
        (void)store_->messages().postMessage(ws, Pick<std::string_view>(kAgents), "note", "normal",
                                             "hello " + Text(), agent, "");
        break;
      case 3: {
        auto inbox = store_->messages().ListInbox(ws, agent);
        if (inbox && !inbox->empty()) {
          (void)store_->messages().AcknowledgeMessage(ws, inbox->front().ID, agent);
        }
        break;
      }
      case 4:
      case 5:
      case 6:
        WriteFile(RandomRel(), Text());
        break;
      case 7: {
        const std::string rel = AnyEntry();
        if (!rel.empty()) WriteFile(rel, Text());
        break;
      }
      case 8: {
        const std::string rel = AnyEntry();
        if (!rel.empty()) fs::remove_all(Path(rel), ec);
        break;
      }
      case 9: {
        // Renamed, maybe into another folder.
        const std::string from = AnyEntry();
        const std::string to = RandomRel();
        if (from.empty() || Within(to, from)) break;
        fs::create_directories(fs::path(Path(to)).parent_path(), ec);
        fs::rename(Path(from), Path(to), ec);
        break;
      }
      case 10: {
        // A folder replaced by a link to what it held.
        const std::string rel(Pick<std::string_view>(kFolders));
        if (rel.empty() || !fs::is_directory(fs::symlink_status(Path(rel)))) break;
        const std::string away = data_ + "/moved-" + std::to_string(moved_++);
        fs::rename(Path(rel), away, ec);
        if (!ec) fs::create_directory_symlink(away, Path(rel), ec);
        break;
      }
      case 11: {
        // A link where a file or folder was, to a file or a folder.
        const std::string rel = RandomRel();
        if (fs::exists(fs::symlink_status(Path(rel)))) fs::remove_all(Path(rel), ec);
        fs::create_directories(fs::path(Path(rel)).parent_path(), ec);
        fs::create_symlink(Chance(50) ? Path("notes") : "/etc/hostname", Path(rel), ec);
        break;
      }
      case 12: {
        const std::string rel = RandomRel();
        fs::create_directories(fs::path(Path(rel)).parent_path(), ec);
        if (!fs::exists(fs::symlink_status(Path(rel)))) (void)::mkfifo(Path(rel).c_str(), 0644);
        break;
      }
      case 13: {
        // A folder where a file was, or a new empty folder.
        const std::string rel = RandomRel();
        fs::remove_all(Path(rel), ec);
        fs::create_directories(Path(rel), ec);
        break;
      }
      case 14: {
        // A whole folder removed, or moved elsewhere in the tree.
        const std::string rel(Pick<std::string_view>(kFolders));
        if (rel.empty()) break;
        if (Chance(50)) {
          fs::remove_all(Path(rel), ec);
        } else {
          fs::create_directories(Path("deep"), ec);
          fs::rename(Path(rel), Path("deep/moved-" + std::to_string(moved_++)), ec);
        }
        break;
      }
      case 15: {
        // Unreadable for a while (root reads anyway, so only when not running as root).
        const std::string rel = AnyEntry();
        if (rel.empty() || fs::is_symlink(fs::symlink_status(Path(rel)))) break;
        fs::permissions(Path(rel), fs::perms::none, ec);
        unreadable_.push_back(rel);
        break;
      }
      case 16:
        for (const std::string& rel : unreadable_) {
          fs::permissions(Path(rel), fs::perms::owner_all | fs::perms::group_read, ec);
        }
        unreadable_.clear();
        break;
      case 17:
        // The rendered files change.
        roster_ = Chance(30) ? "" : "# Roster\n" + Text();
        settings_ = Chance(50) ? "" : "{\"n\":" + std::to_string(Upto(9)) + "}";
        break;
      default: {
        // Many files at once, as a copy into the folder.
        const std::string folder(Pick<std::string_view>(kFolders));
        for (int i = Upto(8); i >= 0; --i) {
          WriteFile((folder.empty() ? "" : folder + "/") + "bulk-" + std::to_string(i) + ".md",
                    Text());
        }
        break;
      }
    }
  }

  static bool Within(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
  }

  std::vector<snapshot::File> Extra() const {
    std::vector<snapshot::File> out;
    if (!roster_.empty()) out.push_back({"roster.md", roster_});
    out.push_back({"tasks.md", "# Tasks\n"});
    if (!settings_.empty()) out.push_back({"settings.json", settings_});
    return out;
  }

  void Compare(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    using Skipped = std::map<std::string, std::string>;
    auto collect = [](Skipped& into) {
      return
          [&into](const std::string& path, const base::Error& why) { into[path] = why.message(); };
    };
    const std::vector<snapshot::File> extra = Extra();
    Skipped skipped_scan;
    auto want = snapshot::BuildWith(Root(), kWorkspace, extra, collect(skipped_scan));
    ASSERT_TRUE(want) << want.error().message();
    // The store's own, and one that saves a hash state every few files, so changes land
    // before, on and after saved states.
    for (SnapshotFiles* files : {&store_->snapshotFiles(), &close_states_}) {
      CompareSet(*files, extra, *want, skipped_scan);
    }
  }

  void CompareSet(SnapshotFiles& files, const std::vector<snapshot::File>& extra,
                  const snapshot::Package& want,
                  const std::map<std::string, std::string>& skipped_scan) {
    using Skipped = std::map<std::string, std::string>;
    auto collect = [](Skipped& into) {
      return
          [&into](const std::string& path, const base::Error& why) { into[path] = why.message(); };
    };
    Skipped skipped_set;
    auto got = files.Package(kWorkspace, Root(), extra, collect(skipped_set));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(skipped_set, skipped_scan);

    auto state = files.Build(kWorkspace, Root(), extra, {});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ((*state)->snapshot_id, want.SnapshotID);
    EXPECT_EQ((*state)->shared_id, snapshot::ComputeSharedID(want.Files));
    std::set<std::string, std::less<>> owners;
    for (const snapshot::File& f : want.Files) {
      if (auto [owner, personal] = snapshot::personal(f.Path); personal) owners.insert(owner);
    }
    EXPECT_EQ((*state)->owners, owners);
    // In a random order, so the view chains are asked in every order.
    std::vector<std::string> asked = {"ana", "bo", "cy", "nobody", ""};
    std::shuffle(asked.begin(), asked.end(), rng_);
    for (const std::string& agent : asked) {
      const std::string view = snapshot::ComputeViewID(want.Files, agent);
      EXPECT_EQ((*state)->ViewID(agent), view) << agent;
      if (agent.empty()) continue;
      auto ids = files.Ids(kWorkspace, Root(), extra, {}, agent);
      ASSERT_TRUE(ids);
      EXPECT_EQ(ids->snapshot_id, want.SnapshotID);
      EXPECT_EQ(ids->view_id, view) << agent;
    }
    auto encode = [](std::string_view ws, std::string_view id, const std::vector<FileRef>& refs) {
      std::string out = std::string(ws) + "|" + std::string(id);
      for (const FileRef& f : refs) {
        out += "|" + std::string(f.path) + "=" + std::string(f.content);
      }
      return out;
    };
    std::string expected = want.Workspace + "|" + want.SnapshotID;
    for (const snapshot::File& f : want.Files) expected += "|" + f.Path + "=" + f.Content;
    auto bytes = files.PackageBytes(kWorkspace, Root(), extra, {}, encode);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(**bytes, expected);
  }

  void TearDown() override {
    std::error_code ec;
    for (const std::string& rel : unreadable_) {
      fs::permissions(Path(rel), fs::perms::owner_all, ec);
    }
    StoreFixture::TearDown();
  }

  FolderWatches watches_;
  SnapshotFiles close_states_{watches_, 3, 64};
  std::mt19937 rng_{GetParam()};
  int moved_ = 0;
  std::vector<std::string> unreadable_;
  std::string roster_ = "# Roster\n";
  std::string settings_;
};

TEST_P(SnapshotFilesFixture, AnswersAsReadingTheFolderWholeWhateverChanges) {
  for (std::string_view agent : kAgents) {
    Write("inbox/" + std::string(agent) + "/.keep", "");
  }
  Compare(-1);
  for (int step = 0; step < 150 && !HasFatalFailure(); ++step) {
    const int changes = 1 + Upto(2);
    for (int i = 0; i < changes; ++i) Change();
    Compare(step);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SnapshotFilesFixture, ::testing::Range(1u, 7u));

// The workspace root itself missing, a file or a link: the full reading's error, and the set
// serves again once the folder is back.
TEST_F(StoreFixture, SnapshotFilesFollowTheRootAway) {
  Write("notes/a.md", "one");
  SnapshotFiles& files = store_->snapshotFiles();
  ASSERT_TRUE(files.Package(kWorkspace, Root(), {}, {}));
  const std::string away = Root() + ".away";
  std::error_code ec;
  fs::rename(Root(), away, ec);
  ASSERT_FALSE(ec);
  struct Case {
    std::string name;
    std::function<void()> make, undo;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, [] {}},
      {"a link", [&] { fs::create_directory_symlink(away, Root(), ec); },
       [&] { fs::remove(Root(), ec); }},
      {"a file", [&] { testing::TempDir::WritePath(Root(), "x"); },
       [&] { fs::remove(Root(), ec); }},
  };
  for (const Case& c : cases) {
    c.make();
    auto want = snapshot::ReadFiles(Root(), [](const std::string&, const base::Error&) {});
    auto got = files.Package(kWorkspace, Root(), {}, {});
    ASSERT_FALSE(want) << c.name;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), want.error().message()) << c.name;
    c.undo();
  }
  fs::rename(away, Root(), ec);
  ASSERT_FALSE(ec);
  Write("notes/b.md", "two");
  auto back = files.Package(kWorkspace, Root(), {}, {});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *snapshot::BuildWith(Root(), kWorkspace, {}));
}

// A package cached for the wake path from a file set gives the same identifiers as one read
// whole, without holding the files.
TEST_F(StoreFixture, CachedPackageFromTheFileSet) {
  Write("notes/a.md", "shared");
  Write("inbox/bo/01.md", "for bo");
  Write("catchup/ana.md", "mark");
  SnapshotCache cache;
  auto got = cache.Get(*store_, kWorkspace, [&]() -> base::Result<SnapshotBuild> {
    auto state = store_->snapshotFiles().Build(kWorkspace, Root(), {}, {});
    if (!state) return state.error();
    return SnapshotBuild(std::move(*state));
  });
  ASSERT_TRUE(got) << got.error().message();
  auto want = snapshot::BuildWith(Root(), kWorkspace, {});
  ASSERT_TRUE(want);
  EXPECT_TRUE((*got)->package.Files.empty());
  EXPECT_EQ((*got)->package.SnapshotID, want->SnapshotID);
  EXPECT_EQ((*got)->shared_id, snapshot::ComputeSharedID(want->Files));
  for (std::string_view agent : {"ana", "bo", "nobody"}) {
    EXPECT_EQ((*got)->ViewID(agent), snapshot::ComputeViewID(want->Files, agent)) << agent;
  }
  EXPECT_TRUE((*got)->HasInbox("bo"));
  EXPECT_FALSE((*got)->HasInbox("ana"));
}

// A state's view is given as of that state only: once the set has moved on, an answer would pair
// the state's snapshot identifier with a newer view.
TEST_F(StoreFixture, AStateGivesNoViewOnceTheSetHasMovedOn) {
  Write("notes/a.md", "shared");
  Write("catchup/ana.md", "mark");
  auto build = [&] { return store_->snapshotFiles().Build(kWorkspace, Root(), {}, {}); };
  auto first = build();
  ASSERT_TRUE(first) << first.error().message();
  auto before = snapshot::BuildWith(Root(), kWorkspace, {});
  ASSERT_TRUE(before);
  EXPECT_EQ((*first)->ViewIDAsBuilt("ana"), snapshot::ComputeViewID(before->Files, "ana"));
  EXPECT_EQ((*first)->ViewIDAsBuilt("nobody"), snapshot::ComputeSharedID(before->Files));

  Write("catchup/ana.md", "a later mark");
  auto second = build();
  ASSERT_TRUE(second) << second.error().message();
  auto after = snapshot::BuildWith(Root(), kWorkspace, {});
  ASSERT_TRUE(after);
  EXPECT_EQ((*first)->ViewIDAsBuilt("ana"), std::nullopt);
  EXPECT_EQ((*first)->ViewIDAsBuilt("nobody"), snapshot::ComputeSharedID(before->Files));
  EXPECT_EQ((*second)->ViewIDAsBuilt("ana"), snapshot::ComputeViewID(after->Files, "ana"));
}

}  // namespace
}  // namespace palvero::store
