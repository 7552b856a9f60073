/*
 * Checks the registry against real files in a temporary folder that belongs to each test. Ages are
 * made by setting modification times back, so no test has to sleep for an entry to go stale. Most
 * expectations go through the list of live ports, which shows name filter, age limit and order
 * together.
 */
#include "tailnet/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace palvero::tailnet {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;

const std::string kKey(64, 'a');

class Registry : public ::testing::Test {
 protected:
  // An entry file as a proxy would have left it, last touched `age` ago.
  void Place(const std::string& name, seconds age) {
    std::string path = ProxyDir(home_.path(), kKey) + "/" + name;
    TempDir::WritePath(path, "");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  std::vector<int> LivePorts(seconds max_age = HeartbeatMaxAge) {
    std::vector<int> ports;
    auto live = LiveEntries(home_.path(), kKey, max_age);
    // A failed listing gives -1, which no entry can have as its port, so it cannot pass for an
    // empty registry.
    if (!live) return {-1};
    for (const Entry& e : *live) ports.push_back(e.Port);
    return ports;
  }

  TempDir home_;
};

TEST_F(Registry, OnlyPortNamesTouchedWithinTheAgeAreLive) {
  // The strays are touched just now, so only their names can keep them out: 65536 is one past the
  // highest port and 080 has a leading zero.
  for (const char* stray : {"0", "65536", "abc", "80.tmp", "080", "-1", ""}) {
    if (*stray != '\0') Place(stray, seconds(0));
  }
  // Ages of 4 and 6 seconds lie on either side of the 5 second limit.
  Place("7070", seconds(4));
  Place("7071", seconds(6));
  Place("65535", seconds(0));
  EXPECT_EQ(LivePorts(), (std::vector<int>{65535, 7070}));
  // The folder reader does not look at age, so the stale 7071 is counted here too.
  EXPECT_EQ(readEntries(ProxyDir(home_.path(), kKey))->size(), 3u);
}

TEST_F(Registry, LiveEntriesAreNewestFirst) {
  // Placed in an order that differs from their ages, so the result cannot simply be the order of
  // creation.
  Place("101", seconds(1));
  Place("103", seconds(3));
  Place("102", seconds(2));
  EXPECT_EQ(LivePorts(), (std::vector<int>{101, 102, 103}));
}

TEST_F(Registry, MissingFolderHasNoEntries) {
  EXPECT_TRUE(LiveEntries(home_.path(), kKey, HeartbeatMaxAge)->empty());
  EXPECT_TRUE(RemoveStale(home_.path(), kKey, HeartbeatMaxAge));
}

TEST_F(Registry, FolderThatIsAFileCannotBeListed) {
  // Only a missing folder counts as empty; other listing errors must reach the caller.
  TempDir::WritePath(ProxyDir(home_.path(), kKey), "not a folder");
  EXPECT_FALSE(LiveEntries(home_.path(), kKey, HeartbeatMaxAge));
  EXPECT_FALSE(RemoveStale(home_.path(), kKey, HeartbeatMaxAge));
}

TEST_F(Registry, EntryLifecycle) {
  ASSERT_TRUE(CreateEntry(home_.path(), kKey, 4242));
  const std::string path = entryPath(home_.path(), kKey, 4242);
  EXPECT_EQ(TempDir::Mode(path), 0600);
  EXPECT_EQ(TempDir::Mode(ProxyDir(home_.path(), kKey)), 0700);
  EXPECT_EQ(TempDir::Mode(home_ / "tailnet/proxies"), 0700);
  EXPECT_EQ(TempDir::ReadPath(path), "");

  // A touch brings an old entry back to life.
  fs::last_write_time(path, fs::file_time_type::clock::now() - seconds(60));
  EXPECT_TRUE(LivePorts().empty());
  ASSERT_TRUE(Touch(home_.path(), kKey, 4242));
  EXPECT_EQ(LivePorts(), std::vector<int>{4242});

  ASSERT_TRUE(RemoveEntry(home_.path(), kKey, 4242));
  EXPECT_TRUE(RemoveEntry(home_.path(), kKey, 4242));  // already gone
  EXPECT_TRUE(LivePorts().empty());
  ASSERT_TRUE(Touch(home_.path(), kKey, 4242));  // a removed entry is created again
  EXPECT_EQ(LivePorts(), std::vector<int>{4242});
}

TEST_F(Registry, RemoveStaleKeepsLiveEntriesAndStrays) {
  Place("1000", seconds(10));
  Place("1001", seconds(1));
  Place("notes", seconds(100));
  ASSERT_TRUE(RemoveStale(home_.path(), kKey, HeartbeatMaxAge));
  // The wide age limit would still show the 10 second old entry 1000 if its file were there, so
  // its absence means it was removed and not just filtered out.
  EXPECT_EQ(LivePorts(seconds(3600)), std::vector<int>{1001});
  // At 100 seconds it is well past the limit, but its name is no port, so the clean-up never
  // considers it.
  EXPECT_TRUE(fs::exists(ProxyDir(home_.path(), kKey) + "/notes"));
}

}  // namespace
}  // namespace palvero::tailnet
