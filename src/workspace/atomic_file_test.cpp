/*
 * Exercises whole-file replacement on a real file system: writing, staging and landing, renaming,
 * recognising the names of leftover temporary files and retrying busy ones. The file tests share a
 * fixture with its own temporary folder and a fixed umask, and they judge a call by what lies in
 * the folder afterwards as well as by the returned result. The write failures are provoked by
 * means that hold for root too. The name and retry tests touch no files and run from tables.
 */
#include "workspace/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "gtest/gtest.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::workspace {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The umask belongs to the whole process, so it is set before each test instead of being
    // inherited from the shell that started the run.
    testing::SetUmask(022);
  }
  static std::string Read(const std::string& path) { return TempDir::ReadPath(path); }
  // Sorted, since directory_iterator gives its entries in no fixed order. Names with a leading dot
  // are listed too, so a temporary file left behind shows up in a comparison.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in the order of
  // their declaration.
  std::string dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, WritesModesAndMissingFolders) {
  struct Case {
    const char* rel;
    mode_t mode, dir_mode;
  } cases[] = {{"a/b/state.json", 0600, 0700}, {"srv/x/doc.md", 0644, 0755}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.rel;
    ASSERT_TRUE(AtomicWriteFile(path, "first", c.mode, c.dir_mode)) << c.rel;
    // The second write goes over an existing file. Its seven bytes hold a NUL, so a writer that
    // stopped at the end of a C string would leave only "sec".
    ASSERT_TRUE(AtomicWriteFile(path, std::string("sec\0ond", 7), c.mode, c.dir_mode)) << c.rel;
    EXPECT_EQ(Read(path), std::string("sec\0ond", 7));
    EXPECT_EQ(TempDir::Mode(path), static_cast<int>(c.mode)) << "the umask does not apply";
    EXPECT_EQ(TempDir::Mode(fs::path(path).parent_path()), static_cast<int>(c.dir_mode));
    EXPECT_EQ(Names(fs::path(path).parent_path()),
              std::vector<std::string>{fs::path(path).filename()})
        << "no temporary file remains";
  }
}

TEST_F(AtomicFileTest, DefaultFolderModeIsPrivate) {
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/new/f", "x", 0600));
  EXPECT_EQ(TempDir::Mode(dir_ + "/new"), 0700);
}

TEST_F(AtomicFileTest, FailedMoveLeavesTargetAndNoTemporary) {
  // A folder in the target's place cannot be replaced by a file, even by root.
  ASSERT_TRUE(fs::create_directory(dir_ + "/target"));
  TempDir::WritePath(dir_ + "/target/keep", "kept");
  auto err = AtomicWriteFile(dir_ + "/target", "new", 0600);
  ASSERT_FALSE(err);
  // EISDIR is what a rename gives when the target is a folder and the source is not. The temporary
  // file was already written by then, so the listing below also shows that the failure path
  // removed it.
  EXPECT_TRUE(base::IsErrno(err.error(), EISDIR)) << err.error().message();
  EXPECT_EQ(Read(dir_ + "/target/keep"), "kept");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldContent) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(AtomicWriteFile(path, "old", 0600));
  // A file size limit makes the write itself fail, even for root; in a child, since the limit
  // holds for the whole process.
  const int code = testing::RunInChild([&] {
    // Four bytes are fewer than the 23 of the new content, so the write cannot finish. The child
    // works in the same folder as the parent, which can therefore look for leftovers afterwards.
    testing::LimitFileSize(4);
    auto r = AtomicWriteFile(path, "much longer new content", 0600);
    // The exit code is the child's only report: 0 when the write failed with EFBIG, 1 when it
    // succeeded or failed in another way.
    return !r && base::IsErrno(r.error(), EFBIG) ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "the write should have failed with EFBIG";
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileTest, RenameFileReplacesAcrossFolders) {
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/in/msg.md", "body", 0644, 0755));
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/out/msg.md", "older", 0644, 0755));
  ASSERT_TRUE(RenameFile(dir_ + "/in/msg.md", dir_ + "/out/msg.md"));
  EXPECT_EQ(Read(dir_ + "/out/msg.md"), "body");
  EXPECT_FALSE(fs::exists(dir_ + "/in/msg.md"));
  // The error must still be recognised as not-found although its message now carries the operation
  // and both paths.
  auto missing = RenameFile(dir_ + "/in/none", dir_ + "/out/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "rename " + dir_ + "/in/none " + dir_ + "/out/x: no such file or directory");
}

// A staged file is nowhere to be read until it lands, and one that never lands leaves
// nothing behind; the target keeps its old content until the landing.
TEST_F(AtomicFileTest, StagedFilesAppearOnlyWhenTheyLand) {
  struct Case {
    const char* name;
    bool old_content;
    bool land;
  } cases[] = {
      {"new, landed", false, true},
      {"new, dropped", false, false},
      {"replacing, landed", true, true},
      {"replacing, dropped", true, false},
  };
  for (const Case& c : cases) {
    // The pointer difference is the index of the case, so each one works in its own folder, case0
    // to case3.
    const std::string dir = dir_ + "/case" + std::to_string(&c - cases);
    const std::string path = dir + "/doc.md";
    if (c.old_content) {
      ASSERT_TRUE(AtomicWriteFile(path, "old", 0644, 0755)) << c.name;
    }
    {
      // The enclosing block ends the life of the staged file before the final checks, so the
      // destructor of an unlanded one has run by then.
      auto staged = StageFile(path, "new", 0644, 0755);
      ASSERT_TRUE(staged) << c.name << ": " << staged.error().message();
      // The temporary file is there, the target unchanged.
      EXPECT_EQ(Names(dir).size(), c.old_content ? 2u : 1u) << c.name;
      EXPECT_EQ(fs::exists(path), c.old_content) << c.name;
      if (c.old_content) {
        EXPECT_EQ(Read(path), "old") << c.name;
      }
      if (c.land) {
        ASSERT_TRUE(staged->Land()) << c.name;
        ASSERT_TRUE(FlushLanded(dir)) << c.name;
        // The failed second landing must not harm the file that landed first; the checks after the
        // block would show it.
        EXPECT_FALSE(staged->Land()) << c.name << ": a second landing has nothing to move";
      }
    }
    // Only a new file that was dropped leaves the folder empty. The folder made by the staging has
    // to remain even then, since listing a missing one would throw.
    const bool present = c.land || c.old_content;
    EXPECT_EQ(Names(dir), present ? std::vector<std::string>{"doc.md"} : std::vector<std::string>{})
        << c.name;
    if (present) {
      EXPECT_EQ(Read(path), c.land ? "new" : "old") << c.name;
      // The mask keeps the nine permission bits and drops set-uid, set-gid and sticky.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0644))
          << c.name;
    }
  }
}

// A leftover has a leading dot, a name, the marker and exactly 16 lower-case hex digits; the false
// rows take these away in turn.
TEST(AtomicWriteLeftoverTest, NamesOfInterruptedWritesOnly) {
  struct Case {
    std::string name;
    bool leftover;
  } cases[] = {
      {".01HZX3K2M4N5P6Q7R8S9T0VWXY.md.tmp-0123456789abcdef", true},
      {".overview.md.tmp-fedcba9876543210", true},
      {".a.tmp-0000000000000000", true},
      {"01HZX3K2M4N5P6Q7R8S9T0VWXY.md", false},
      {".overview.md.tmp-0123456789ABCDEF", false},   // the writer's digits are lower case
      {".overview.md.tmp-0123456789abcde", false},    // one digit short
      {".overview.md.tmp-0123456789abcdefa", false},  // one digit too many
      {"overview.md.tmp-0123456789abcdef", false},    // no leading dot
      {"..tmp-0123456789abcdef", false},              // no name before the marker
      {".tmp-0123456789abcdef", false},
      {".notes.tmp-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicWriteLeftover(c.name), c.leftover) << c.name;
}

// Seven pauses allow eight attempts, so the row with ten EBUSY results never runs out of entries.
// That row really waits: 5 + 10 + 20 + 40 + 80 + 150 + 200 = 505 ms.
TEST(RetrySharingTest, RetriesOnlySharingErrors) {
  struct Case {
    const char* name;
    std::vector<int> errnos;  // result of each attempt; 0 is success
    int want_calls;
    int want_errno;  // 0: success
  } cases[] = {
      {"success at once", {0}, 1, 0},
      {"busy twice then success", {EBUSY, ETXTBSY, 0}, 3, 0},
      {"other error not retried", {EACCES, 0}, 1, EACCES},
      {"busy then other error", {EBUSY, ENOENT, 0}, 2, ENOENT},
      {"always busy: eight attempts", std::vector<int>(10, EBUSY), 8, EBUSY},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto result = RetrySharing([&]() -> base::Result<> {
      // The rows for EACCES and ENOENT carry a 0 after the final error, so a wrong retry would
      // turn into a success and fail both the call count and the result check.
      int e = c.errnos[static_cast<size_t>(calls++)];
      if (e == 0) return base::Ok();
      return base::Error::FromErrno("rename", e);
    });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_errno == 0) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(base::IsErrno(result.error(), c.want_errno)) << c.name;
    }
  }
}

}  // namespace
}  // namespace palvero::workspace
