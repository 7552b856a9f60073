#include "os/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "os/file.h"

namespace palvero::os {
namespace {

// The lock belongs to the open file: a second open excludes even in the same process, and
// closing the holder's descriptor frees it.
TEST(FileLockTest, OpensExcludeEachOtherUntilTheHolderCloses) {
  auto dir = MakeTempDir(TempDir() + "/os_lock_test.");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/lock";
  UniqueFd first = *CreateNew(path, 0600);
  UniqueFd second = *OpenRead(path);
  EXPECT_TRUE(*TryLockFile(first.get()));
  EXPECT_TRUE(*TryLockFile(first.get())) << "taking our own lock again succeeds";
  EXPECT_FALSE(*TryLockFile(second.get()));

  // Another process sees it held too.
  const pid_t child = ::fork();
  if (child == 0) {
    UniqueFd mine = *OpenRead(path);
    ::_exit(*TryLockFile(mine.get()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  first.Reset();
  EXPECT_TRUE(*TryLockFile(second.get())) << "free once the holder's open is closed";
  UnlockFile(second.get());
  UniqueFd third = *OpenRead(path);
  EXPECT_TRUE(*TryLockFile(third.get())) << "free once given back";

  auto bad = TryLockFile(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "flock: bad file descriptor");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace palvero::os
