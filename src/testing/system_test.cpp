#include "testing/system.h"

#include <signal.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/process.h"
#include "testing/temp_dir.h"

namespace palvero::testing {
namespace {

TEST(ForkedChildTest, ExitCodesSignalsAndDeadProcesses) {
  EXPECT_EQ(RunInChild([] { return 7; }), 7);
  ForkedChild killed([] {
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  EXPECT_EQ(killed.status().signal, SIGKILL);
  EXPECT_FALSE(os::ProcessAlive(DeadPid()));
  // A limit set in a child holds there only.
  TempDir dir;
  EXPECT_EQ(RunInChild([&] {
              LimitFileSize(4);
              auto fd = os::CreateNew(dir / "big", 0600);
              return fd && !os::WriteAll(fd->get(), "longer than four") ? 0 : 1;
            }),
            0);
  auto fd = os::CreateNew(dir / "here", 0600);
  EXPECT_TRUE(os::WriteAll(fd->get(), "longer than four"));
}

TEST(SpecialFilesTest, FifosSocketsAndDevices) {
  TempDir dir;
  ASSERT_TRUE(MakeFifo(dir / "fifo"));
  EXPECT_EQ(os::Lstat(dir / "fifo")->type, os::FileType::kOther);
  EXPECT_FALSE(MakeFifo(dir / "fifo")) << "it exists";
  os::UniqueFd sock = BindUnixSocket(dir / "sock");
  ASSERT_TRUE(sock.valid());
  EXPECT_TRUE(std::filesystem::is_socket(dir / "sock"));
  EXPECT_FALSE(BindUnixSocket(dir / std::string(200, 's')).valid()) << "too long for a socket";
  if (MakeNullDevice(dir / "null")) {
    EXPECT_TRUE(std::filesystem::is_character_file(dir / "null"));
  }
}

}  // namespace
}  // namespace palvero::testing
