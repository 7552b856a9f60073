/*
 * Checks when the cache reuses a package and when it builds anew, and that a package's answers
 * agree with a full computation. Time stands still unless a test moves now_, and changes are
 * signalled by hand through notify, so each rebuild has a known cause. The counting builder puts
 * its build number in the snapshot identifier, which shows which build a caller was given.
 */
#include "store/snapshot_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/store_test_util.h"

namespace palvero::store {
namespace {

using Clock = SnapshotCache::Clock;

class SnapshotCacheTest : public StoreFixture {
 protected:
  // A cache on a clock the test moves.
  SnapshotCache cache_{std::chrono::milliseconds(1000), [this] { return now_; }};
  // The clock lambda in cache_ reads this at each call, not when the cache is constructed, so it
  // may be declared after the cache.
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  // Atomic because the shared-build test may run builders from several threads.
  std::atomic<int> builds_{0};

  // Each build gives a package whose identifier counts the builds.
  SnapshotCache::Builder Counting(std::function<void()> during = nullptr) {
    return [this, during]() -> base::Result<snapshot::Package> {
      // The number is taken before `during` runs, so a build that signals a change keeps its own
      // number.
      const int n = ++builds_;
      if (during) during();
      snapshot::Package p;
      p.Workspace = "ws";
      p.SnapshotID = "build-" + std::to_string(n);
      return p;
    };
  }
  std::string Get(const SnapshotCache::Builder& build, std::string_view ws = "ws") {
    auto got = cache_.Get(*store_, ws, build);
    if (!got) return "error: " + got.error().message();
    return (*got)->package.SnapshotID;
  }
};

TEST_F(SnapshotCacheTest, ReusesABuildUntilAChangeOrTheReuseLimit) {
  EXPECT_EQ(Get(Counting()), "build-1");
  EXPECT_EQ(Get(Counting()), "build-1");
  // Age 999 is still below the limit of 1000.
  now_ += std::chrono::milliseconds(999);
  EXPECT_EQ(Get(Counting()), "build-1");

  store_->waits().notify("ws");  // a change: the next poll needs the workspace as it is now
  EXPECT_EQ(Get(Counting()), "build-2");
  store_->waits().notify("other");  // another workspace's change leaves this one's package current
  EXPECT_EQ(Get(Counting()), "build-2");

  // build-2 was made at offset 999 and the clock now stands at 1999, so its age is exactly 1000
  // and it is no longer reused.
  now_ += std::chrono::milliseconds(1000);  // a change on disk raises no signal
  EXPECT_EQ(Get(Counting()), "build-3");
  EXPECT_EQ(builds_, 3);
}

TEST_F(SnapshotCacheTest, AChangeDuringTheBuildIsNotHiddenByIt) {
  // The notify raises the generation after Get has read it, so the stored package carries the
  // older number. This caller still gets build-1, but the next one finds a mismatch and builds.
  EXPECT_EQ(Get(Counting([this] { store_->waits().notify("ws"); })), "build-1");
  EXPECT_EQ(Get(Counting()), "build-2");
  EXPECT_EQ(Get(Counting()), "build-2");
}

TEST_F(SnapshotCacheTest, FailuresAreNotKeptAndWorkspacesAreApart) {
  auto failing = [this]() -> base::Result<snapshot::Package> {
    ++builds_;
    return base::Error("disk on fire");
  };
  EXPECT_EQ(Get(failing), "error: disk on fire");
  // The failed attempt took number 1, so build-2 shows that the error was not handed out again.
  EXPECT_EQ(Get(Counting()), "build-2");
  EXPECT_EQ(Get(Counting(), "other"), "build-3");
  // Building for "other" sweeps stale packages, but the clock has not moved, so the package of
  // "ws" survives.
  EXPECT_EQ(Get(Counting()), "build-2");
}

TEST_F(SnapshotCacheTest, CallersAtOneChangeShareOneBuild) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing is reallocated.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Get(Counting()); });
  }
  for (auto& t : threads) t.join();
  // Holds for any interleaving: a late thread finds the package at the first check, and one that
  // waited on the build lock finds it at the second.
  EXPECT_EQ(builds_, 1);
  for (const std::string& id : got) EXPECT_EQ(id, "build-1");
}

TEST_F(SnapshotCacheTest, ViewIdentifiersMatchTheFullComputation) {
  snapshot::Package pkg;
  pkg.Files = {{"catchup/builder.md", "---\nnote: x\n---\n"},
               {"inbox/builder/01.md", "for builder"},
               {"inbox/tester/02.md", "for tester"},
               {"notes/a.md", "shared"},
               {"overview.md", "# Overview\n"}};
  auto got = cache_.Get(*store_, "ws", [&]() -> base::Result<snapshot::Package> { return pkg; });
  ASSERT_TRUE(got);
  // "builder" and "tester" own files and take the hashing path; "nobody" and the empty name own
  // none and take the shared identifier.
  for (std::string_view agent : {"builder", "tester", "nobody", ""}) {
    EXPECT_EQ((*got)->ViewID(agent), snapshot::ComputeViewID(pkg.Files, agent)) << agent;
  }
  EXPECT_EQ((*got)->ViewID("nobody"), snapshot::ComputeSharedID(pkg.Files));
}

TEST_F(SnapshotCacheTest, InboxesAndRecordedActivitiesOfAPackage) {
  snapshot::Package pkg;
  pkg.Files = {{"catchup/reader.md", "---\nnote: x\n---\n"},
               {"inbox/builder/01.md", "for builder"},
               {"inbox/deep/sub/02.md", "nested"},
               {"inbox/plain", "a file, not a folder"}};
  auto got = cache_.Get(*store_, "ws", [&]() -> base::Result<snapshot::Package> { return pkg; });
  ASSERT_TRUE(got);
  const CachedPackage& p = **got;
  struct Case {
    std::string_view agent;
    bool inbox;
  };
  // "deep" counts although its file lies one folder further down, and "reader" owns a catchup
  // file, which makes it an owner without an inbox.
  for (const Case& c : {Case{"builder", true}, Case{"deep", true}, Case{"plain", false},
                        Case{"reader", false}, Case{"nobody", false}}) {
    EXPECT_EQ(p.HasInbox(c.agent), c.inbox) << c.agent;
  }

  int all_reads = 0, one_reads = 0;
  auto all = [&]() -> base::Result<CachedPackage::ActivityMap> {
    ++all_reads;
    return CachedPackage::ActivityMap{{"builder", "working"}};
  };
  auto one = [&] {
    ++one_reads;
    return std::string("from the record");
  };
  EXPECT_EQ(p.RecordedActivity("builder", all, one), "working");
  EXPECT_EQ(p.RecordedActivity("reader", all, one), "");
  EXPECT_EQ(all_reads, 1);
  EXPECT_EQ(one_reads, 0);

  // A failed reading of all records falls back to each agent's own, every time.
  store_->waits().notify("ws");
  // The new generation gives a new package with its own once flag; the first package would go on
  // answering from the map it has read.
  auto next = cache_.Get(*store_, "ws", [&]() -> base::Result<snapshot::Package> { return pkg; });
  ASSERT_TRUE(next);
  auto failing = [&]() -> base::Result<CachedPackage::ActivityMap> {
    ++all_reads;
    return base::Error("agents folder unreadable");
  };
  EXPECT_EQ((*next)->RecordedActivity("builder", failing, one), "from the record");
  EXPECT_EQ((*next)->RecordedActivity("builder", failing, one), "from the record");
  // One successful read for the first package and one failed read for the second: the failure is
  // not retried on the second call.
  EXPECT_EQ(all_reads, 2);
  EXPECT_EQ(one_reads, 2);
}

}  // namespace
}  // namespace palvero::store
