// The store's own rules over the OS layer's walks and reads: which names each walk takes,
// where a walk stops, and how links, FIFOs and missing entries read.

#include "store/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/file.h"
#include "store/errors.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// root/
//   dir/
//   file        "content"
//   fifo
//   link     -> dir
//   file-link -> file
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = os::MakeTempDir(os::TempDir() + "/store_disk_test.");
    ASSERT_TRUE(made) << made.error().message();
    root_ = *made;
    fs::create_directory(root_ + "/dir");
    std::ofstream(root_ + "/file") << "content";
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    fs::create_symlink("dir", root_ + "/link");
    fs::create_symlink("file", root_ + "/file-link");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// Shared-file folders may hold what a workspace folder name may not, and both walks refuse
// what could leave the folder.
TEST_F(DiskTest, TheStoreWalkRefusesForeignNamesThatTheSharedFileWalkTakes) {
  struct Case {
    std::string name;
    bool store_takes;
    bool shared_takes;
  } cases[] = {
      {"plain", true, true}, {"ab:c", true, true},  {"C:x", false, true},
      {"a:b", false, true},  {"a\\b", false, true}, {"..", false, false},
      {"", false, false},    {"a/b", false, false}, {"c:\\x", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh first folder each time: refused or not, it is made, as a walk name by name
    // makes the folders before the name it refuses.
    const std::string first = "made" + std::to_string(n++);
    const std::string_view names[] = {first, c.name};
    auto store = ensureSafeDir(root_, names);
    EXPECT_EQ(store.has_value(), c.store_takes) << c.name;
    if (!store) {
      EXPECT_EQ(store.error().message(), "unsafe path: invalid directory component") << c.name;
      EXPECT_TRUE(fs::is_directory(root_ + "/" + first)) << c.name;
    }
    auto shared = WalkSafeDirs(root_, names, true);
    EXPECT_EQ(shared.has_value(), c.shared_takes) << c.name;
    if (shared) {
      EXPECT_EQ(shared->path, root_ + "/" + first + "/" + c.name);
    } else {
      EXPECT_EQ(shared.error().message(), "unsafe path: invalid directory component") << c.name;
    }
  }
}

TEST_F(DiskTest, OpenSafeDirKeepsTheFolderOpen) {
  auto top = OpenSafeDir(root_, {}, false);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->path, root_);
  auto dir = OpenSafeDir(root_, {"dir"}, false);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->path, root_ + "/dir");
  // Still the folder it walked to, whatever happens to the path afterwards.
  fs::rename(root_ + "/dir", root_ + "/moved");
  EXPECT_TRUE(os::LstatAt(dir->fd.get(), ".", "dir"));
  std::ofstream(root_ + "/moved/new") << "x";
  EXPECT_TRUE(ReadRegularFileAt(dir->fd.get(), "new", "dir/new", "%w: no"));
  auto link = OpenSafeDir(root_, {"link"}, false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "unsafe path: \"" + root_ + "/link\" is not a directory");
}

TEST_F(DiskTest, OpenSafeChildTakesOnlyARealFolder) {
  const os::UniqueFd root = *os::OpenDirNoFollow(root_);
  struct Case {
    std::string name;
    std::string error;  // "" when it opens; "%s" stands for the shown path
  } cases[] = {
      {"dir", ""},
      {"link", "unsafe path: \"%s\" is not a directory"},
      {"file", "unsafe path: \"%s\" is not a directory"},
      {"fifo", "unsafe path: \"%s\" is not a directory"},
      {"..", "unsafe path: invalid directory component"},
      {"dir/..", "unsafe path: invalid directory component"},
      {"none", "open %s: no such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string shown = "shown/" + c.name;
    auto fd = OpenSafeChild(root.get(), c.name, shown);
    if (c.error.empty()) {
      EXPECT_TRUE(fd) << c.name << ": " << fd.error().message();
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    std::string want = c.error;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, shown);
    EXPECT_EQ(fd.error().message(), want);
  }
}

TEST_F(DiskTest, RegularFileReadsRefuseLinksAndFifosWithTheCallersText) {
  constexpr std::string_view kNotRegular = "%w: thing is not a regular file";
  struct Case {
    std::string name;
    std::string want;  // the content, or the error's text
  } cases[] = {
      {"file", "content"},
      {"file-link", "unsafe path: thing is not a regular file"},
      {"fifo", "unsafe path: thing is not a regular file"},  // refused, never waited on
      {"dir", "unsafe path: thing is not a regular file"},
      {"none", "lstat " + root_ + "/none: no such file or directory"},
  };
  const os::UniqueFd root = *os::OpenDirNoFollow(root_);
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.name;
    for (bool by_path : {true, false}) {
      auto got = by_path ? ReadRegularFile(path, kNotRegular)
                         : ReadRegularFileAt(root.get(), c.name, path, kNotRegular);
      EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name << " by_path=" << by_path;
      if (!got && c.want != "content" && c.name != "none") {
        EXPECT_TRUE(base::Is(got.error(), kErrUnsafePath));
      }
    }
  }
  EXPECT_TRUE(base::IsNotExist(ReadRegularFile(root_ + "/gone/file", kNotRegular).error()));

  auto fd = OpenRegularFileAt(root.get(), "fifo", "shown/fifo");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "unsafe path: \"shown/fifo\" is not a regular file");
}

TEST_F(DiskTest, MessageFilesFollowALinkOnlyWhenAsked) {
  EXPECT_EQ(*ReadMessageFile(root_ + "/file-link", true), "content");
  auto refused = ReadMessageFile(root_ + "/file-link", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsErrno(refused.error(), ELOOP));
  auto fifo = ReadMessageFile(root_ + "/fifo", true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "unsafe path: \"" + root_ + "/fifo\" is not a regular file");
}

}  // namespace
}  // namespace palvero::store
