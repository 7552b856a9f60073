#include "testing/temp_dir.h"

#include <filesystem>

#include "gtest/gtest.h"
#include "logging/logging.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace palvero::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, AFolderOfItsOwnGoneWithEverythingInIt) {
  std::string kept;
  {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    kept = dir.path();
    EXPECT_EQ(TempDir::Mode(dir.path()), 0700);
    dir.Write("a/b/file", std::string("x\0y", 3));
    EXPECT_EQ(dir.Read("a/b/file"), std::string("x\0y", 3));
    dir.Write("a/b/file", "shorter");
    EXPECT_EQ(TempDir::ReadPath(dir / "a/b/file"), "shorter");
    dir.MakeDirs("c/d");
    EXPECT_TRUE(fs::is_directory(dir / "c/d"));
    EXPECT_EQ(dir.Read("missing"), "");
    EXPECT_EQ(TempDir::Mode(dir / "missing"), -1);
    TempDir other;
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(LogCaptureTest, HoldsTheRecordsOfItsLifeOnly) {
  {
    LogCapture log;
    logging::L_info("first record n=%d", 1);
    logging::L_warn("second record");
    logging::L_warn("second record");
    EXPECT_NE(log.Text().find("INFO"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Count("first record n=1"), 1u);
    EXPECT_EQ(log.Count("second record"), 2u);
  }
  LogCapture fresh;
  EXPECT_EQ(fresh.Text(), "");
}

TEST(EventuallyTest, TrueOnceTheConditionHoldsFalseAtTheBound) {
  int calls = 0;
  EXPECT_TRUE(Eventually([&] { return ++calls == 5; }));
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(Eventually([] { return false; }, std::chrono::milliseconds(20)));

  Latest<int> latest;
  int got = 0;
  EXPECT_FALSE(latest.WaitFor(got, std::chrono::milliseconds(1)));
  std::thread setter([&] { latest.Set(7); });
  EXPECT_TRUE(latest.WaitFor(got));
  setter.join();
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(latest.IsSet());
}

}  // namespace
}  // namespace palvero::testing
