/*
 * Runs the entry, listing, removal, time and lock functions against the real file system. The
 * fixture gives each test a fresh folder under /tmp and deletes it with its content afterwards, so
 * the tests share no files. Failures are checked by kind, and in one place by their exact text.
 */
#include "os/entry_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/file_times.h"
#include "os/net.h"

namespace palvero::os {
namespace {

namespace fs = std::filesystem;

class EntryInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palvero-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Make(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "x";
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(EntryInfoTest, KindsAndLinks) {
  std::string file = Make("file");
  fs::create_directory(dir_ + "/dir");
  fs::create_symlink(dir_ + "/dir", dir_ + "/link");
  auto sock = ListenUnix(dir_ + "/sock");
  ASSERT_TRUE(sock);
  // The link is listed twice: followed, it must report the folder behind it; unfollowed, it counts
  // as kOther.
  struct Case {
    std::string name;
    bool follow;
    EntryType want;
  } cases[] = {
      {"file", false, EntryType::kRegular}, {"dir", false, EntryType::kDir},
      {"link", true, EntryType::kDir},      {"link", false, EntryType::kOther},
      {"sock", true, EntryType::kSocket},
  };
  for (const auto& c : cases) {
    auto info = StatEntry(dir_ + "/" + c.name, c.follow);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->type, c.want) << c.name << " follow=" << c.follow;
  }
  auto missing = StatEntry(dir_ + "/none", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "lstat " + dir_ + "/none: no such file or directory");
}

TEST_F(EntryInfoTest, NamesRemovalAndTimes) {
  Make("b");
  Make("a");
  fs::create_directory(dir_ + "/c");
  // b was made before a, so the expected list holds only if the names come back sorted.
  EXPECT_EQ(*ListNames(dir_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(base::IsNotExist(ListNames(dir_ + "/none").error()));

  ASSERT_TRUE(RemoveFile(dir_ + "/a"));
  EXPECT_TRUE(base::IsNotExist(RemoveFile(dir_ + "/a").error()));
  EXPECT_FALSE(RemoveFile(dir_ + "/c"));  // never a folder

  const std::string b = dir_ + "/b";
  fs::last_write_time(b, fs::file_time_type::clock::now() - std::chrono::hours(1));
  int64_t before = StatEntry(b, false)->mtime_ns;
  ASSERT_TRUE(SetTimesNow(b));
  // The file was set back 3600 s, so a gain above 3000 s proves the update and leaves 600 s of
  // slack.
  EXPECT_GT(StatEntry(b, false)->mtime_ns - before, int64_t(3000) * 1000000000);
  EXPECT_TRUE(base::IsNotExist(SetTimesNow(dir_ + "/none").error()));
}

// The lock belongs to the open file: a second open, in this process or another, cannot take
// it while the first holds it, and it is free once the holder is gone.
TEST_F(EntryInfoTest, LocksBelongToTheOpenFile) {
  const std::string path = dir_ + "/lock";
  EXPECT_FALSE(OpenLockFile(path, /*create=*/false));
  auto first = OpenLockFile(path, /*create=*/true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*TryLock(first->get()));
  auto second = OpenLockFile(path, /*create=*/false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*TryLock(second->get()));

  // The child opens the file anew, because a descriptor inherited through fork shares the parent's
  // open file and its lock. It answers by exit status, and _exit keeps it from running the rest of
  // the test program.
  pid_t child = ::fork();
  if (child == 0) {
    auto other = OpenLockFile(path, false);
    ::_exit(other && !*TryLock(other->get()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The child has to be gone by now: its inherited copy of this descriptor would keep the lock
  // held.
  first->Reset();
  EXPECT_TRUE(*TryLock(second->get()));
}

}  // namespace
}  // namespace palvero::os
