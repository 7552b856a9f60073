#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace palvero::platform {
namespace {

namespace fs = std::filesystem;

std::string KernelSays(const std::string& name) {
  return std::string(base::TrimASCII(testing::TempDir::ReadPath("/proc/sys/kernel/" + name)));
}

TEST(Collect, DescribesThisMachine) {
  Info info = Collect("2026-01-02-abcdef0");
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  EXPECT_EQ(info.OSVersion, KernelSays("osrelease"));
  EXPECT_EQ(info.Host, KernelSays("hostname"));
  // The test program's own file stands in for the client's.
  ASSERT_TRUE(info.PalveroVersion.starts_with("2026-01-02-abcdef0+")) << info.PalveroVersion;
  EXPECT_EQ(info.PalveroVersion.size(), std::string("2026-01-02-abcdef0+20260102T030405").size());
}

TEST(ProgramVersion, StampsTheFileTime) {
  testing::TempDir dir;
  const std::string path = dir / "program";
  dir.Write("program", "");
  // 2026-01-02T03:04:05Z
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1767323045));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  EXPECT_EQ(ProgramVersion("v1", path), "v1+20260102T030405");
  fs::remove(path);
  EXPECT_EQ(ProgramVersion("v1", path), "v1");
  EXPECT_EQ(ProgramVersion("v1", ""), "v1");
}

}  // namespace
}  // namespace palvero::platform
