/*
 * Checks the test helpers themselves against the real kernel: forked copies, limits, special
 * files, descriptors and memory figures. What depends on the user's rights is checked only where
 * it succeeds, as with the device, or compared with RunsAsRoot.
 */
#include "testing/system.h"

#include <signal.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/process.h"
#include "testing/temp_dir.h"

namespace palvero::testing {
namespace {

TEST(ForkedChildTest, ExitCodesSignalsAndDeadProcesses) {
  EXPECT_EQ(RunInChild([] { return 7; }), 7);
  // raise ends the copy before its return, so the signal is reported and not 0.
  ForkedChild killed([] {
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  EXPECT_EQ(killed.status().signal, SIGKILL);
  EXPECT_FALSE(os::ProcessAlive(DeadPid()));
  // A limit set in a child holds there only.
  TempDir dir;
  // The body turns its checks into an exit code: 0 only if the file was made and the 16-byte write
  // failed against the 4-byte cap. The same write then succeeds in the parent.
  EXPECT_EQ(RunInChild([&] {
              LimitFileSize(4);
              auto fd = os::CreateNew(dir / "big", 0600);
              return fd && !os::WriteAll(fd->get(), "longer than four") ? 0 : 1;
            }),
            0);
  auto fd = os::CreateNew(dir / "here", 0600);
  EXPECT_TRUE(os::WriteAll(fd->get(), "longer than four"));
}

// An ended child that nobody reaped still holds its ID (alive) but no longer runs.
TEST(ProcessRunningTest, EndedButUnreapedIsNotRunning) {
  os::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 0"};
  auto ended = os::Spawn(options);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_GE(ended->pidfd(), 0);
  // A pidfd becomes readable when its process ends, without reaping it, so the child stays a
  // zombie for the checks below.
  ASSERT_TRUE(WaitReadable(ended->pidfd(), std::chrono::seconds(30)));
  options.argv = {"/bin/sleep", "60"};
  auto sleeping = os::Spawn(options);
  ASSERT_TRUE(sleeping) << sleeping.error().message();
  struct Case {
    const char* name;
    int pid;
    bool alive;
    bool running;
  } cases[] = {
      {"self", os::ProcessID(), true, true},
      {"a sleeping child", sleeping->pid(), true, true},
      {"ended, not reaped", ended->pid(), true, false},
      {"reaped", DeadPid(), false, false},
      {"zero", 0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::ProcessAlive(c.pid), c.alive) << c.name;
    EXPECT_EQ(ProcessRunning(c.pid), c.running) << c.name;
  }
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
  // Making a device needs a privilege; without it the test goes on.
  if (MakeNullDevice(dir / "null")) {
    EXPECT_TRUE(std::filesystem::is_character_file(dir / "null"));
  }
}

TEST(SpecialFilesTest, SparseFilesAndTimesSetByHand) {
  TempDir dir;
  dir.Write("sparse", "old content");
  constexpr int64_t kGiB = int64_t{1} << 30;
  ASSERT_TRUE(MakeSparseFile(dir / "sparse", kGiB));
  EXPECT_EQ(os::Stat(dir / "sparse")->size, kGiB);
  ASSERT_TRUE(MakeSparseFile(dir / "new", 3, 0640));
  EXPECT_EQ(dir.Read("new"), std::string(3, '\0'));
  // The umask may take bits away, so only extra ones are an error: 0600 passes, 0644 does not.
  EXPECT_EQ(TempDir::Mode(dir / "new") & ~0640, 0);
  EXPECT_FALSE(MakeSparseFile(dir / "missing/file", 1));

  // The link itself is dated; its target keeps its time.
  ASSERT_TRUE(SetFileTime(dir / "new", 1000000000));
  std::filesystem::create_symlink(dir / "new", dir / "link");
  ASSERT_TRUE(SetFileTime(dir / "link", 2000000000));
  // The link was dated last, so an unchanged target shows that the link was not followed.
  EXPECT_EQ(os::Stat(dir / "new")->mtime_ns, int64_t{1000000000} * 1000000000);
  EXPECT_EQ(os::Lstat(dir / "link")->mtime_ns, int64_t{2000000000} * 1000000000);
  EXPECT_FALSE(SetFileTime(dir / "none", 1));
}

TEST(SpecialFilesTest, PipesAreReadableWithDataOrOnceTheWriterIsGone) {
  auto pipe = os::Pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(WaitReadable(pipe->read.get(), std::chrono::milliseconds(10)));
  ASSERT_TRUE(os::WriteAll(pipe->write.get(), "x"));
  EXPECT_TRUE(WaitReadable(pipe->read.get(), std::chrono::milliseconds(10)));
  char c = 0;
  // Taking the one byte empties the pipe, so it is unreadable again while the writer is open.
  ASSERT_EQ(os::ReadSome(pipe->read.get(), &c, 1).value_or(0), 1u);
  EXPECT_FALSE(WaitReadable(pipe->read.get(), std::chrono::milliseconds(10)));
  // With the last write end closed, poll reports a hang-up, which WaitReadable counts as readable.
  pipe->write.Reset();
  EXPECT_TRUE(WaitReadable(pipe->read.get(), std::chrono::milliseconds(10))) << "at its end";
}

TEST(SpecialFilesTest, OpenDescriptorsAreSeenUntilClosed) {
  auto fd = os::OpenRead("/dev/null");
  ASSERT_TRUE(fd);
  const int n = fd->get();
  EXPECT_TRUE(IsOpenFd(n));
  fd->Reset();
  EXPECT_FALSE(IsOpenFd(n));
  EXPECT_FALSE(IsOpenFd(-1));
}

TEST(MemoryTest, HeldMemoryGrowsWithWhatIsTouched) {
  const int64_t before = ResidentKiB();
  ASSERT_GT(before, 0);
  constexpr size_t kMiB = 1 << 20;
  std::vector<char> held(64 * kMiB);
  // One write per 4096 bytes, 16384 in all, so that each page of that size is in use.
  for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
  const int64_t now = ResidentKiB();
  EXPECT_GE(now - before, 48 * 1024);
  // The two figures come from different counters of the kernel, which may lag a little.
  EXPECT_GE(PeakResidentKiB(), now - 1024);
  // Summing the ones gives 64 MiB / 4096 = 16384, and reads the vector after both measurements, so
  // it is still held during them.
  EXPECT_EQ(std::accumulate(held.begin(), held.end(), size_t{0}), held.size() / 4096);
}

TEST(SpecialFilesTest, OnlyRootReadsAFileWithoutPermissions) {
  TempDir dir;
  dir.Write("closed", "x");
  ASSERT_TRUE(os::Chmod(dir / "closed", 0));
  // Root passes over permission bits, so whether a file of mode 0 can be read must agree with
  // RunsAsRoot.
  EXPECT_EQ(os::ReadFile(dir / "closed").has_value(), RunsAsRoot());
}

}  // namespace
}  // namespace palvero::testing
