/*
 * Ages a file by an hour, stamps it, and compares nanosecond times to see what moved.
 */
#include "os/file_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::os {
namespace {

namespace fs = std::filesystem;

TEST(SetTimesNow, MovesAnOldTimeToNowAndNotALinksTarget) {
  testing::TempDir dir;
  dir.Write("beat", "");
  const std::string beat = dir / "beat";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(beat, hour_ago);
  // Read back instead of computed, so the later equality holds even where the filesystem stores
  // coarser times.
  int64_t before = Lstat(beat)->mtime_ns;
  ASSERT_TRUE(SetTimesNow(beat));
  // The time moves by about 3600 s; asking for 3000 s leaves ten minutes of slack.
  EXPECT_GT(Lstat(beat)->mtime_ns - before, int64_t(3000) * 1000000000);

  fs::last_write_time(beat, hour_ago);
  fs::create_symlink(beat, dir / "link");
  ASSERT_TRUE(SetTimesNow(dir / "link"));
  EXPECT_EQ(Lstat(beat)->mtime_ns, before);

  auto missing = SetTimesNow(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "utimes " + (dir / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace palvero::os
