#include "os/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::os {
namespace {

using testing::TempDir;

// The ids the watch reports now; fails the test when taking them fails.
std::vector<int> Changed(FolderWatch& watch) {
  auto changes = watch.Take();
  EXPECT_TRUE(changes) << changes.error().message();
  if (!changes) return {};
  EXPECT_FALSE(changes->lost);
  return changes->ids;
}

TEST(FolderWatch, ReportsWhatChangesAFolderAndNotWhatReadsIt) {
  TempDir dir;
  dir.Write("a/file.md", "one");
  dir.Write("b/file.md", "two");
  auto watch = FolderWatch::Open();
  ASSERT_TRUE(watch) << watch.error().message();
  auto a = watch->Add(dir / "a");
  auto b = watch->Add(dir / "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Changed(*watch).empty());

  // Reading and listing are not changes.
  ASSERT_TRUE(ReadFile(dir / "a/file.md"));
  std::filesystem::directory_iterator list(dir / "a");
  (void)list;
  EXPECT_TRUE(Changed(*watch).empty());

  struct NamedCase {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;  // the entries the notices name, each once
  };
  const NamedCase cases[] = {
      {"written in place",
       [&] { std::ofstream(dir / "a/file.md", std::ios::app) << "more"; },
       {"file.md"}},
      {"created", [&] { dir.Write("a/new.md", "x"); }, {"new.md"}},
      {"renamed",
       [&] { std::filesystem::rename(dir / "a/new.md", dir / "a/moved.md"); },
       {"moved.md", "new.md"}},
      {"mode changed",
       [&] { std::filesystem::permissions(dir / "a/file.md", std::filesystem::perms::owner_read); },
       {"file.md"}},
      {"removed", [&] { std::filesystem::remove(dir / "a/moved.md"); }, {"moved.md"}},
  };
  for (const NamedCase& c : cases) {
    c.change();
    auto changes = watch->Take();
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(changes->ids, std::vector<int>{*a}) << c.what;
    std::vector<std::string> names;
    for (const FolderWatch::Notice& n : changes->notices) {
      EXPECT_EQ(n.id, *a) << c.what;
      names.push_back(n.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, c.names) << c.what;
  }

  // The folder itself going away ends its watch with a notice that names no entry.
  std::filesystem::remove_all(dir / "b");
  auto gone = watch->Take();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ids, std::vector<int>{*b});
  ASSERT_FALSE(gone->notices.empty());
  EXPECT_EQ(gone->notices.back().name, "");
}

TEST(FolderWatch, RefusesWhatIsNotAFolderAndStopsWhenRemoved) {
  TempDir dir;
  dir.Write("real/x", "x");
  dir.Write("file", "x");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto watch = FolderWatch::Open();
  ASSERT_TRUE(watch);
  for (const char* name : {"link", "file", "missing"}) {
    auto id = watch->Add(dir / name);
    ASSERT_FALSE(id) << name;
    EXPECT_TRUE(id.error().message().starts_with("inotify_add_watch " + (dir / name) + ": "))
        << id.error().message();
  }
  auto id = watch->Add(dir / "real");
  ASSERT_TRUE(id);
  watch->Remove(*id);
  (void)Changed(*watch);  // the notice of the watch's own end
  dir.Write("real/y", "y");
  EXPECT_TRUE(Changed(*watch).empty());
}

}  // namespace
}  // namespace palvero::os
