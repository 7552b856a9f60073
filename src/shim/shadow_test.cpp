/*
 * Exercises the private copies of a client executable against real files in temporary folders: how
 * a copy is named, when one is made or reused, and when it is removed. The naming test pins
 * literal results; the copy tests then build the expected paths with ShadowName and ReadFootprint,
 * so they rely on it. Sharing between processes is tried with forked children, and age in cleanup
 * by passing a later time instead of waiting.
 */
#include "shim/shadow.h"

#include <chrono>
#include <thread>

#include "base/time.h"
#include "gtest/gtest.h"
#include "os/dir.h"
#include "os/file_lock.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::shim {
namespace {

// The folder is dropped and the last dot alone splits off the extension, so c/a.b.c gives a.b and
// .c, with the footprint's two numbers between them. The time ends in 1 because a double cannot
// hold it exactly, so any rounding on the way would show.
TEST(ShadowNameTest, StemSizeTimeAndExtension) {
  struct Case {
    std::string target, stem, ext, name;
  } cases[] = {
      {"/opt/p/palvero-client", "palvero-client", "", "palvero-client-123-1700000000000000001"},
      {"/opt/p/palvero-client.exe", "palvero-client", ".exe",
       "palvero-client-123-1700000000000000001.exe"},
      {"c/a.b.c", "a.b", ".c", "a.b-123-1700000000000000001.c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stem(c.target), c.stem) << c.target;
    EXPECT_EQ(Extension(c.target), c.ext) << c.target;
    EXPECT_EQ(ShadowName(c.target, Footprint{123, 1700000000000000001}), c.name) << c.target;
  }
}

// A folder that cannot be listed gives an empty list, the same as an empty folder. Names come in
// the order of os::ListDir, and the list comparisons in the cleanup test depend on that order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = os::ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// The copy is exact, runnable by every user and named after the build; the same build is
// then used as it is, a new build gets a copy of its own.
TEST(ShadowCopyTest, CopiesOnceForEachBuild) {
  testing::TempDir dir;
  // Under this umask a file created with 0755 comes out as 0700, so the 0755 expected below must
  // come from setting the mode apart from creation.
  testing::SetUmask(077);
  const std::string target = dir / "palvero-client";
  const std::string run = dir / "home/run";
  dir.Write("palvero-client", "#!/bin/sh\necho one\n");
  auto first = ShadowCopy(target, run);
  ASSERT_TRUE(first) << first.error().message();
  const Footprint fp = *ReadFootprint(target);
  EXPECT_EQ(first->footprint, fp);
  EXPECT_EQ(first->path, run + "/" + ShadowName(target, fp));
  EXPECT_EQ(testing::TempDir::ReadPath(first->path), "#!/bin/sh\necho one\n");
  EXPECT_EQ(testing::TempDir::Mode(first->path), 0755);
  EXPECT_EQ(testing::TempDir::Mode(run), 0700) << "the folder as the umask leaves 0755";
  EXPECT_TRUE(first->hold.valid());

  auto again = ShadowCopy(target, run);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first->path);
  EXPECT_TRUE(os::SameFile(*os::Stat(again->path), *os::Stat(first->path)));

  // The new text is 27 bytes against 19, so the footprint differs in size even if both writes get
  // the same file time.
  dir.Write("palvero-client", "#!/bin/sh\necho two, longer\n");
  auto second = ShadowCopy(target, run);
  ASSERT_TRUE(second);
  EXPECT_NE(second->path, first->path);
  EXPECT_EQ(testing::TempDir::ReadPath(second->path), "#!/bin/sh\necho two, longer\n");
  EXPECT_EQ(Names(run).size(), 2u) << "the first copy is young and held";
  // The umask belongs to the whole process, so later tests would inherit 077.
  testing::SetUmask(022);

  EXPECT_TRUE(base::IsNotExist(ShadowCopy(dir / "missing", run).error()));
}

// A target that is written while it is copied is refused, and no temporary file is left.
TEST(ShadowCopyTest, TargetChangingWhileCopied) {
  testing::TempDir dir;
  const std::string target = dir / "palvero-client";
  ASSERT_TRUE(testing::MakeFifo(target));
  // The copy reads the pipe until its writer is done; each write changes its time.
  std::thread writer([&] {
    // The pause puts the write clearly later than the pipe's creation, so its time moves by more
    // than a coarse clock step.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto fd = os::OpenWrite(target, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(os::WriteAll(fd->get(), "growing"));
  });
  auto copy = ShadowCopy(target, dir / "run");
  // The join comes before the assertions, since a failed ASSERT returns and destroying a joinable
  // thread ends the process.
  writer.join();
  ASSERT_FALSE(copy);
  EXPECT_TRUE(base::Is(copy.error(), ErrTargetChanging)) << copy.error().message();
  EXPECT_EQ(copy.error().message(), "client executable changed while copying");
  EXPECT_TRUE(Names(dir / "run").empty());
}

// Two shims with the same build at once: both run one and the same copy.
TEST(ShadowCopyTest, ShimsStartingTogetherShareTheCopy) {
  testing::TempDir dir;
  const std::string target = dir / "palvero-client";
  // Eight MiB make the copying long enough for the two children to overlap.
  dir.Write("palvero-client", std::string(8 << 20, 'x'));
  os::PipeEnds go = *os::Pipe();
  // Worked out before the fork, so both children compare with the same path.
  const std::string want = dir / "run/" + ShadowName(target, *ReadFootprint(target));
  auto shim = [&] {
    char b;
    // Both children block here until the parent writes two bytes; reading one each leaves the
    // other's byte in the pipe. The results tell failures apart: 1 for no start byte, 2 for no
    // copy or another path.
    if (*os::ReadSome(go.read.get(), &b, 1) != 1) return 1;
    auto copy = ShadowCopy(target, dir / "run");
    return copy && copy->path == want ? 0 : 2;
  };
  testing::ForkedChild one(shim), two(shim);
  ASSERT_TRUE(os::WriteAll(go.write.get(), "gg"));
  EXPECT_EQ(one.Wait(), 0);
  EXPECT_EQ(two.Wait(), 0);
  EXPECT_EQ(Names(dir / "run"),
            std::vector<std::string>{ShadowName(target, *ReadFootprint(target))});
  EXPECT_EQ(testing::TempDir::ReadPath(want), std::string(8 << 20, 'x'));
}

// Old copies of the same client go unless someone holds them; young ones, the one kept,
// other programs' files and folders stay.
TEST(CleanupTest, DeletesOldCopiesNobodyHolds) {
  testing::TempDir dir;
  for (const char* name : {"palvero-client-1-1", "palvero-client-2-2", "palvero-client-3-3",
                           "palvero-client-4-4.tmp-99", "palvero-clientx-5-5", "other-1-1"}) {
    dir.Write(std::string("run/") + name, "x");
  }
  dir.MakeDirs("run/palvero-client-dir");
  // The shared lock lives as long as this descriptor stays open, which stands in for a running
  // shim.
  auto held = os::OpenRead(dir / "run/palvero-client-2-2");
  ASSERT_TRUE(held && os::LockFileShared(held->get()));
  const int64_t now = base::Time::Now().UnixNanos();
  const int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();

  Cleanup(dir / "run", "palvero-client", "palvero-client-3-3", now + minute);
  EXPECT_EQ(Names(dir / "run").size(), 7u) << "nothing is two minutes old yet";

  // At three minutes palvero-client-1-1 and the .tmp-99 file go. The 2-2 copy is locked, 3-3 is
  // the name to keep, and palvero-clientx lacks the dash after the stem.
  Cleanup(dir / "run", "palvero-client", "palvero-client-3-3", now + 3 * minute);
  EXPECT_EQ(Names(dir / "run"),
            (std::vector<std::string>{"other-1-1", "palvero-client-2-2", "palvero-client-3-3",
                                      "palvero-client-dir", "palvero-clientx-5-5"}));

  // Closing the descriptor drops the lock, so the same call with the same time now removes 2-2 as
  // well.
  held->Reset();
  Cleanup(dir / "run", "palvero-client", "palvero-client-3-3", now + 3 * minute);
  EXPECT_EQ(Names(dir / "run"),
            (std::vector<std::string>{"other-1-1", "palvero-client-3-3", "palvero-client-dir",
                                      "palvero-clientx-5-5"}));
  Cleanup(dir / "missing", "palvero-client", "", now);
}

}  // namespace
}  // namespace palvero::shim
