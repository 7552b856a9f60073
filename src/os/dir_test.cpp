/*
 * Tests the folder listings against a real file system. The fixture gives each test its own
 * temporary folder, which the test fills and lists, comparing names, types and error texts with
 * fixed expectations. The suffix rule of NamesOf is tested on hand-made entries instead, since it
 * needs no folder.
 */
#include "os/dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "os/open_beneath.h"

namespace palvero::os {
namespace {

namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no test runs with an
    // empty dir_.
    auto made = MakeTempDir(TempDir() + "/os_dir_test.");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// One entry of every kind the file system has, and the type the listing must give it.
TEST_F(DirTest, ListsEveryEntryWithItsOwnTypeInNameOrder) {
  std::ofstream(dir_ + "/b.md") << "x";
  fs::create_directory(dir_ + "/a.md");
  // The target is a regular file, yet the listing must say kSymlink: the type is that of the
  // entry, not of what it points to.
  fs::create_symlink(dir_ + "/b.md", dir_ + "/c.md");
  // The target does not exist, so a lookup that followed links would fail here instead of giving a
  // type.
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir_ + "/sock";
  // Strictly less leaves room for the terminating zero, which the copy below takes along with
  // size() + 1.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the folder; closing the descriptor later does
  // not remove it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto listed = ListDir(dir_);
  ::close(sock);
  ASSERT_TRUE(listed) << listed.error().message();
  struct Want {
    std::string name;
    FileType type;
  } want[] = {
      {"a.md", FileType::kDir},         {"b.md", FileType::kRegular}, {"c.md", FileType::kSymlink},
      {"dangling", FileType::kSymlink}, {"fifo", FileType::kOther},   {"sock", FileType::kOther},
  };
  // Must be fatal: the loop below indexes the listing by the expected count.
  ASSERT_EQ(listed->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*listed)[i].name, want[i].name);
    EXPECT_EQ((*listed)[i].type, want[i].type) << want[i].name;
  }
  // Three names end with ".md", but a.md is a folder and c.md a link, so only b.md is left.
  EXPECT_EQ(NamesOf(*listed, FileType::kRegular, ".md"), std::vector<std::string>{"b.md"});
  EXPECT_EQ(NamesOf(*listed, FileType::kSymlink), (std::vector<std::string>{"c.md", "dangling"}));
}

TEST_F(DirTest, NamesOfWantsMoreThanTheSuffix) {
  std::vector<DirEntry> entries = {{".md", FileType::kRegular},
                                   {"a.md", FileType::kRegular},
                                   {"a.mdx", FileType::kRegular},
                                   {"b.md", FileType::kDir}};
  // ".md" is no longer than the suffix (3 <= 3) and is dropped, "a.mdx" ends differently and
  // "b.md" has the wrong type.
  EXPECT_EQ(NamesOf(entries, FileType::kRegular, ".md"), std::vector<std::string>{"a.md"});
}

TEST_F(DirTest, FailuresAreErrorsNeverShortListings) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path;
    std::string error;
    int err;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory", ENOENT},
      {dir_ + "/file", "open " + dir_ + "/file: not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    auto listed = ListDir(c.path);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().message(), c.error);
    // The errno must survive inside the error, so that callers can test for it without reading the
    // text.
    EXPECT_TRUE(base::IsErrno(listed.error(), c.err));
  }
  auto empty = ListDir(dir_ + "/");
  ASSERT_TRUE(empty);
  // The count is one, for the file made above; "." and ".." would make it three.
  EXPECT_EQ(empty->size(), 1u);
}

TEST_F(DirTest, ListDirAtListsFromTheStartEveryTimeAndLeavesTheFolderOpen) {
  for (const char* name : {"one", "two", "three"}) std::ofstream(dir_ + "/" + name) << name;
  auto dir = OpenDirNoFollow(dir_);
  ASSERT_TRUE(dir) << dir.error().message();
  // The first round reads to the end, and the duplicated descriptor shares that position. Without
  // the rewind in ListDirAt the second round would find nothing.
  for (int round = 0; round < 2; ++round) {
    auto listed = ListDirAt(dir->get(), dir_);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(NamesOf(*listed, FileType::kRegular),
              (std::vector<std::string>{"one", "three", "two"}));
  }
  // The folder is still usable for reads by name.
  auto read = ReadRegularFileAt(dir->get(), "two", dir_ + "/two");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "two");

  // Duplicating descriptor -1 fails before any stream is opened, and the message carries the name
  // passed in.
  auto not_dir = ListDirAt(-1, "nowhere");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "dup nowhere: bad file descriptor");
}

}  // namespace
}  // namespace palvero::os
