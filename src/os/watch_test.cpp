#include "os/watch.h"

#include <gtest/gtest.h>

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

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"written in place", [&] { std::ofstream(dir / "a/file.md", std::ios::app) << "more"; }},
      {"created", [&] { dir.Write("a/new.md", "x"); }},
      {"renamed", [&] { std::filesystem::rename(dir / "a/new.md", dir / "a/moved.md"); }},
      {"mode changed",
       [&] {
         std::filesystem::permissions(dir / "a/file.md", std::filesystem::perms::owner_read);
       }},
      {"removed", [&] { std::filesystem::remove(dir / "a/moved.md"); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(Changed(*watch), std::vector<int>{*a}) << c.what;
  }

  // The folder itself going away ends its watch with a notice.
  std::filesystem::remove_all(dir / "b");
  EXPECT_EQ(Changed(*watch), std::vector<int>{*b});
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
