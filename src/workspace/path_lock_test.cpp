#include "workspace/path_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "gtest/gtest.h"
#include "workspace/atomic_file.h"

namespace palvero::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class PathLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/path_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A lock file as another process would have left it: its content and its age.
  void PlantLock(const std::string& lock_path, const std::string& content, int age_seconds) {
    std::ofstream(lock_path) << content;
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_path.c_str(), times, 0), 0);
  }
  static int DeadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<int>(pid);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(PathLockTest, HeldLockFileHoldsOurPidAndGoesOnRelease) {
  std::string path = dir_ + "/sub/dir/state.json";
  auto lock = AcquirePathLock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(Read(path + ".lock"), std::to_string(::getpid())) << "folder created, pid written";
  struct stat st;
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
      {"dead holder, old: removed", std::to_string(DeadPid()), 31, true},
      {"no pid, old: removed", "", 40, true},
      {"garbage, old: removed", "not a pid", 40, true},
      {"dead holder, young: waited for", std::to_string(DeadPid()), 5, false},
      {"live holder, old: waited for", std::to_string(::getppid()), 3600, false},
      {"own process, old: waited for", std::to_string(::getpid()), 3600, false},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/target";
    fs::remove(path + ".lock");
    PlantLock(path + ".lock", c.content, c.age_seconds);
    auto lock = AcquirePathLock(path, milliseconds(100));
    if (c.acquired) {
      ASSERT_TRUE(lock) << c.name << ": " << lock.error().message();
      EXPECT_EQ(Read(path + ".lock"), std::to_string(::getpid())) << c.name;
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
  ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
  std::ofstream(path + ".lock") << "999999";
  lock->Release();
  EXPECT_EQ(Read(path + ".lock"), "999999");
}

TEST_F(PathLockTest, LockFolderErrors) {
  std::ofstream(dir_ + "/file") << "x";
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
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = AcquirePathLock(counter, std::chrono::seconds(30));
        if (!lock) ::_exit(2);
        int n = std::stoi(Read(counter));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!AtomicWriteFile(counter, std::to_string(n + 1), 0600)) ::_exit(3);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(Read(counter), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(fs::exists(counter + ".lock"));
}

}  // namespace
}  // namespace palvero::workspace
