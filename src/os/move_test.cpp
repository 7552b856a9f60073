/*
 * Runs the renames and their flushes on real files in a temporary folder. The fixture builds the
 * same small tree before a test and removes it afterwards, so a test may move files freely. Checks
 * cover both the error text and the file contents, since a refused move must leave the target as
 * it was.
 */
#include "os/move.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "os/file.h"

namespace palvero::os {
namespace {

namespace fs = std::filesystem;

// Starts a test with in/new holding "new" and out/old holding "old", so the content of a file
// tells which one it was before a move.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDir() + "/os_move_test.");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/in");
    fs::create_directories(dir_ + "/out");
    std::ofstream(dir_ + "/in/new") << "new";
    std::ofstream(dir_ + "/out/old") << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Takes a path relative to dir_ and expects the file to be there, since the result is
  // dereferenced unchecked.
  std::string Read(const std::string& rel) { return *ReadFile(dir_ + "/" + rel); }
  std::string dir_;
};

TEST_F(MoveTest, RenameReplacesAndNoReplaceRefuses) {
  auto refused = RenameNoReplace(dir_ + "/in/new", dir_ + "/out/old");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsExist(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "rename " + dir_ + "/in/new " + dir_ + "/out/old: file exists");
  EXPECT_EQ(Read("out/old"), "old");

  // The free name succeeds without replacing; the plain Rename after it then overwrites out/old,
  // which shows the difference between the two calls.
  ASSERT_TRUE(RenameNoReplace(dir_ + "/in/new", dir_ + "/out/fresh"));
  EXPECT_EQ(Read("out/fresh"), "new");
  ASSERT_TRUE(Rename(dir_ + "/out/fresh", dir_ + "/out/old"));
  EXPECT_EQ(Read("out/old"), "new");
  EXPECT_FALSE(fs::exists(dir_ + "/in/new"));
  // Works although in/new is gone by now: only the parent folders are opened, not the moved names.
  EXPECT_TRUE(FlushMove(dir_ + "/in/new", dir_ + "/out/old"));

  auto missing = Rename(dir_ + "/in/none", dir_ + "/out/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "rename " + dir_ + "/in/none " + dir_ + "/out/x: no such file or directory");
  // The flush of out comes first and succeeds; opening the source folder then fails, so the error
  // names the folder and not the file "a".
  auto gone = FlushMove(dir_ + "/nowhere/a", dir_ + "/out/a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "open " + dir_ + "/nowhere: no such file or directory");
}

TEST_F(MoveTest, RenameAtMovesBetweenOpenFolders) {
  UniqueFd in = *OpenDirNoFollow(dir_ + "/in");
  UniqueFd out = *OpenDirNoFollow(dir_ + "/out");
  ASSERT_TRUE(RenameAt(in.get(), "new", out.get(), "old", "shown"));
  EXPECT_TRUE(FlushMoveAt(in.get(), dir_ + "/in", out.get(), dir_ + "/out"));
  // The same descriptor on both sides takes the branch that flushes once.
  EXPECT_TRUE(FlushMoveAt(out.get(), dir_ + "/out", out.get(), dir_ + "/out"));
  EXPECT_EQ(Read("out/old"), "new");
  // The first move used up in/new, so repeating it finds no source, and the message carries
  // `shown` in place of the names.
  auto missing = RenameAt(in.get(), "new", out.get(), "old", "shown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rename shown: no such file or directory");
}

TEST_F(MoveTest, RenameNoReplaceAtRefusesAnExistingTarget) {
  UniqueFd in = *OpenDirNoFollow(dir_ + "/in");
  UniqueFd out = *OpenDirNoFollow(dir_ + "/out");
  auto refused = RenameNoReplaceAt(in.get(), "new", out.get(), "old", "shown");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsExist(refused.error()));
  EXPECT_EQ(refused.error().message(), "rename shown: file exists");
  EXPECT_EQ(Read("out/old"), "old");
  EXPECT_EQ(Read("in/new"), "new");
  ASSERT_TRUE(RenameNoReplaceAt(in.get(), "new", out.get(), "fresh", "shown"));
  EXPECT_EQ(Read("out/fresh"), "new");
  EXPECT_FALSE(fs::exists(dir_ + "/in/new"));
}

}  // namespace
}  // namespace palvero::os
