#include "os/writeback.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "os/file.h"

namespace palvero::os {
namespace {

TEST(Writeback, FlushesAFileAndNamesTheCallOnFailure) {
  auto dir = MakeTempDir(TempDir() + "/os_writeback_test.");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string path = *dir + "/f";
  {
    auto fd = OpenWrite(path, 0644);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), "staged bytes"));
    EXPECT_TRUE(StartWriteback(fd->get(), 0, path));
    EXPECT_TRUE(StartWriteback(fd->get(), 6, path));
    EXPECT_TRUE(Fdatasync(fd->get(), path));
  }
  EXPECT_EQ(*ReadFile(path), "staged bytes");

  // A pipe has nothing to write back: no head start, and no failure either.
  auto pipe = Pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_TRUE(StartWriteback(pipe->write.get(), 0, "pipe"));

  auto bad = Fdatasync(-1, "nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fdatasync nowhere: bad file descriptor");
  auto bad_start = StartWriteback(-1, 0, "nowhere");
  ASSERT_FALSE(bad_start);
  EXPECT_EQ(bad_start.error().message(), "sync_file_range nowhere: bad file descriptor");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace palvero::os
