#include "os/file_lock.h"

#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::os {
namespace {

// The lock belongs to the open file: a second open excludes even in the same process, and
// closing the holder's descriptor frees it.
TEST(FileLockTest, OpensExcludeEachOtherUntilTheHolderCloses) {
  testing::TempDir dir;
  const std::string path = dir / "lock";
  UniqueFd first = *CreateNew(path, 0600);
  UniqueFd second = *OpenRead(path);
  EXPECT_TRUE(*TryLockFile(first.get()));
  EXPECT_TRUE(*TryLockFile(first.get())) << "taking our own lock again succeeds";
  EXPECT_FALSE(*TryLockFile(second.get()));

  // Another process sees it held too.
  EXPECT_EQ(testing::RunInChild([&] {
              UniqueFd mine = *OpenRead(path);
              return *TryLockFile(mine.get()) ? 1 : 0;
            }),
            0);

  first.Reset();
  EXPECT_TRUE(*TryLockFile(second.get())) << "free once the holder's open is closed";
  UnlockFile(second.get());
  UniqueFd third = *OpenRead(path);
  EXPECT_TRUE(*TryLockFile(third.get())) << "free once given back";

  auto bad = TryLockFile(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "flock: bad file descriptor");
}

// Shared holders exclude an exclusive taker, also in another process, and never each other;
// the file is free again once the last one lets go.
TEST(FileLockTest, SharedHoldersKeepTheExclusiveLockAway) {
  testing::TempDir dir;
  const std::string path = dir / "in-use";
  UniqueFd a = *CreateNew(path, 0600);
  UniqueFd b = *OpenRead(path);
  UniqueFd taker = *OpenRead(path);
  ASSERT_TRUE(LockFileShared(a.get()));
  ASSERT_TRUE(LockFileShared(b.get()));
  EXPECT_FALSE(*TryLockFile(taker.get()));
  EXPECT_EQ(testing::RunInChild([&] {
              UniqueFd mine = *OpenRead(path);
              return *TryLockFile(mine.get()) ? 1 : 0;
            }),
            0);
  a.Reset();
  EXPECT_FALSE(*TryLockFile(taker.get())) << "one holder is left";
  b.Reset();
  EXPECT_TRUE(*TryLockFile(taker.get()));
  EXPECT_EQ(LockFileShared(-1).error().message(), "flock: bad file descriptor");
}

}  // namespace
}  // namespace palvero::os
