#include "workspace/path_lock.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "gtest/gtest.h"
#include "os/process.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "workspace/atomic_file.h"

namespace palvero::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testing::TempDir;

class PathLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // A lock file as another process would have left it: its content and its age.
  void PlantLock(const std::string& lock_path, const std::string& content, int age_seconds) {
    TempDir::WritePath(lock_path, content);
    fs::last_write_time(lock_path,
                        fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  static std::string Read(const std::string& path) { return TempDir::ReadPath(path); }
  TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(PathLockTest, HeldLockFileHoldsOurPidAndGoesOnRelease) {
  std::string path = dir_ + "/sub/dir/state.json";
  auto lock = AcquirePathLock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(Read(path + ".lock"), std::to_string(os::ProcessID())) << "folder created, pid written";
  EXPECT_EQ(TempDir::Mode(path + ".lock"), 0600);
  lock->Release();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(path + ".lock"));
  lock->Release();  // a second release does nothing
}

TEST_F(PathLockTest, SameProcessWaitsWithoutTimeLimit) {
  std::string path = dir_ + "/f";
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      // Far shorter than the others hold the lock: the in-process wait is not limited by it.
      auto lock = AcquirePathLock(path, milliseconds(1));
      if (!lock) {
        ++failures;
        continue;
      }
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::sleep_for(milliseconds(2));
      inside.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(failures, 0);
}

TEST_F(PathLockTest, RelativeAndAbsoluteNamesShareOneLock) {
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  auto a = AcquirePathLock("./x/../f");
  ASSERT_TRUE(a);
  EXPECT_TRUE(fs::exists(dir_ + "/f.lock"));
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto b = AcquirePathLock(dir_ + "/f");
    got = b.has_value();
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(got) << "the second name must wait for the first";
  a->Release();
  t.join();
  EXPECT_TRUE(got);
  fs::current_path(cwd);
}

TEST_F(PathLockTest, LockFilesLeftByOthers) {
  struct Case {
    const char* name;
    std::string content;
    int age_seconds;
    bool acquired;
  } cases[] = {
      {"dead holder, old: removed", std::to_string(testing::DeadPid()), 31, true},
      {"no pid, old: removed", "", 40, true},
      {"garbage, old: removed", "not a pid", 40, true},
      {"dead holder, young: waited for", std::to_string(testing::DeadPid()), 5, false},
      {"live holder, old: waited for", "1", 3600, false},
      {"own process, old: waited for", std::to_string(os::ProcessID()), 3600, false},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/target";
    fs::remove(path + ".lock");
    PlantLock(path + ".lock", c.content, c.age_seconds);
    auto lock = AcquirePathLock(path, milliseconds(100));
    if (c.acquired) {
      ASSERT_TRUE(lock) << c.name << ": " << lock.error().message();
      EXPECT_EQ(Read(path + ".lock"), std::to_string(os::ProcessID())) << c.name;
    } else {
      ASSERT_FALSE(lock) << c.name;
      EXPECT_EQ(lock.error().message(), "timed out waiting for lock " + base::Quote(path + ".lock"))
          << c.name;
      EXPECT_EQ(Read(path + ".lock"), c.content) << c.name << ": the lock was not touched";
    }
  }
}

TEST_F(PathLockTest, ReleaseLeavesAReplacedLockFileAlone) {
  std::string path = dir_ + "/f";
  auto lock = AcquirePathLock(path);
  ASSERT_TRUE(lock);
  // Someone judged our lock stale and took it: the file at the path is now theirs.
  ASSERT_TRUE(fs::remove(path + ".lock"));
  TempDir::WritePath(path + ".lock", "999999");
  lock->Release();
  EXPECT_EQ(Read(path + ".lock"), "999999");
}

TEST_F(PathLockTest, LockFolderErrors) {
  TempDir::WritePath(dir_ + "/file", "x");
  auto blocked = AcquirePathLock(dir_ + "/file/sub/f");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::IsErrno(blocked.error(), ENOTDIR)) << blocked.error().message();

  std::string long_name = dir_ + "/" + std::string(252, 'n');
  auto too_long = AcquirePathLock(long_name);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "create lock " + base::Quote(long_name + ".lock") +
                                            ": open " + long_name + ".lock: file name too long");
  // No lock is held after an error.
  auto again = AcquirePathLock(dir_ + "/file/sub/f", milliseconds(0));
  EXPECT_FALSE(again);
  EXPECT_TRUE(AcquirePathLock(dir_ + "/ok", milliseconds(0)));
}

// Several processes incrementing one counter under the lock lose no update.
TEST_F(PathLockTest, ProcessesExcludeEachOther) {
  const std::string counter = dir_ + "/counter";
  ASSERT_TRUE(AtomicWriteFile(counter, "0", 0600));
  constexpr int kProcesses = 4;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<testing::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<testing::ForkedChild>([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = AcquirePathLock(counter, std::chrono::seconds(30));
        if (!lock) return 2;
        int n = std::stoi(Read(counter));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!AtomicWriteFile(counter, std::to_string(n + 1), 0600)) return 3;
      }
      return 0;
    }));
    ASSERT_GT(children.back()->pid(), 0);
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(Read(counter), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(fs::exists(counter + ".lock"));
}

}  // namespace
}  // namespace palvero::workspace
