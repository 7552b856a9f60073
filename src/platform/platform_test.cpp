#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace palvero::platform {
namespace {

TEST(Collect, DescribesThisMachine) {
  Info info = Collect("2026-01-02-abcdef0");
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(info.OSVersion, uts.release);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.Host, host);
  // The test program's own file stands in for the client's.
  ASSERT_TRUE(info.PalveroVersion.starts_with("2026-01-02-abcdef0+")) << info.PalveroVersion;
  EXPECT_EQ(info.PalveroVersion.size(), std::string("2026-01-02-abcdef0+20260102T030405").size());
}

TEST(ProgramVersion, StampsTheFileTime) {
  char tmpl[] = "/tmp/palvero-platform-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // 2026-01-02T03:04:05Z
  struct timespec times[2] = {{1767323045, 0}, {1767323045, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tmpl, times, 0), 0);
  EXPECT_EQ(programVersion("v1", tmpl), "v1+20260102T030405");
  unlink(tmpl);
  EXPECT_EQ(programVersion("v1", tmpl), "v1");
  EXPECT_EQ(programVersion("v1", ""), "v1");
}

}  // namespace
}  // namespace palvero::platform
