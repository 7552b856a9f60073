// The workspace locks, the landing order of new record files, and the bounded database cache.

#include "store/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/dir.h"
#include "os/file.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"

namespace palvero::store {
namespace {

using namespace std::chrono_literals;

class CoreTest : public StoreFixture {
 protected:
  void AddWorkspace(const std::string& name) const {
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/" + name, 0755));
  }
  Core& core() { return StoreTestAccess::CoreOf(*store_); }
};

// A change of one workspace goes on while another workspace's lock is held, and a change of
// the held workspace waits for it.
TEST_F(CoreTest, WorkspacesNeverWaitForEachOther) {
  AddWorkspace("other");
  std::unique_lock held(StoreTestAccess::StoreLock(*store_, "ws"));
  auto other = std::async(std::launch::async, [&] {
    return store_->messages().postMessage("other", "reader", "", "", "hello", "writer", "");
  });
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(other.get());

  auto same = std::async(std::launch::async, [&] {
    return store_->messages().postMessage("ws", "reader", "", "", "hello", "writer", "");
  });
  EXPECT_EQ(same.wait_for(50ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(same.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(same.get());
}

// Landings happen in the order they were reserved, whatever order their writers come back
// in; a reservation dropped unused gives its turn to the next.
TEST_F(CoreTest, LandingsKeepTheOrderOfTheirReservations) {
  struct Case {
    const char* name;
    std::vector<int> arrival;  // the order the writers come back in
    std::vector<bool> dropped;
    std::vector<int> want;
  } cases[] = {
      {"in order", {0, 1, 2}, {false, false, false}, {0, 1, 2}},
      {"reversed", {2, 1, 0}, {false, false, false}, {0, 1, 2}},
      {"middle dropped first", {1, 2, 0}, {false, true, false}, {0, 2}},
      {"first dropped last", {2, 1, 0}, {true, false, false}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<LandingTicket> tickets;
    {
      auto lock = core().LockWorkspace("ws");
      for (size_t i = 0; i < c.arrival.size(); ++i) tickets.push_back(core().ReserveLanding(lock));
    }
    std::mutex mu;
    std::vector<int> landed;
    std::vector<std::thread> writers;
    for (int i : c.arrival) {
      writers.emplace_back([&, i] {
        if (c.dropped[i]) {
          tickets[i] = LandingTicket();
          return;
        }
        EXPECT_TRUE(core().Land(
            tickets[i],
            [&]() -> base::Result<> {
              std::lock_guard lock(mu);
              landed.push_back(i);
              return base::Ok();
            },
            Root()));
      });
      // Each writer is waiting for its turn (or has given it up) before the next comes.
      std::this_thread::sleep_for(5ms);
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(landed, c.want) << c.name;
  }
  // A lock taken after all of them is not held up by a turn nobody owns.
  auto lock = core().LockWorkspace("ws");
  core().AwaitLandingsLocked(lock);
}

// A change reserved for one file holds back the next change of that file until it has landed
// or is given up, and nothing else: other files of the workspace, and plain changes, go on.
TEST_F(CoreTest, AChangeOfAFileWaitsOnlyForTheLastChangeOfThatFile) {
  struct Case {
    const char* name;
    bool land;  // the reserved change lands; else it is given up
  } cases[] = {{"landed", true}, {"given up", false}};
  for (const Case& c : cases) {
    LandingTicket ticket;
    {
      auto lock = core().LockWorkspaceFile("ws", "overview.md");
      ticket = core().ReserveFileLanding(lock, "overview.md");
    }
    auto other_file = std::async(std::launch::async, [&] {
      auto lock = core().LockWorkspaceFile("ws", "rules/style.md");
      return lock.owns_lock();
    });
    ASSERT_EQ(other_file.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_TRUE(other_file.get());
    {
      auto plain = core().LockWorkspace("ws");
      EXPECT_TRUE(plain.owns_lock());
    }

    std::atomic<bool> landed{false};
    auto same_file = std::async(std::launch::async, [&] {
      auto lock = core().LockWorkspaceFile("ws", "overview.md");
      // Whoever comes next finds the change in place, or none at all.
      return landed.load() || !c.land;
    });
    EXPECT_EQ(same_file.wait_for(50ms), std::future_status::timeout) << c.name;
    if (c.land) {
      EXPECT_TRUE(core().Land(
          ticket,
          [&]() -> base::Result<> {
            landed = true;
            return base::Ok();
          },
          Root()));
    } else {
      ticket = LandingTicket();
    }
    ASSERT_EQ(same_file.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_TRUE(same_file.get()) << c.name;
  }
}

// Many writers of one workspace: every post is in the inbox, and the feed records them in the
// order of their IDs, the order in which they became visible.
TEST_F(CoreTest, ConcurrentPostsLandInTheOrderOfTheirIDs) {
  constexpr int kThreads = 12;
  constexpr int kPosts = 15;
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        auto id = store_->messages().postMessage(
            "ws", "reader", "", "", "post " + std::to_string(t * kPosts + i), "writer", "");
        ASSERT_TRUE(id) << id.error().message();
        std::lock_guard lock(mu);
        ids.push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());

  auto inbox = store_->messages().ListInbox("ws", "reader");
  ASSERT_TRUE(inbox) << inbox.error().message();
  std::vector<std::string> listed;
  for (const InboxMessage& m : *inbox) listed.push_back(m.ID);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ids);

  std::vector<std::string> recorded;
  for (const Event& e : StoreTestAccess::Ring(*store_, "ws")) {
    if (e.Link.starts_with("message:")) recorded.push_back(e.Link.substr(8));
  }
  EXPECT_EQ(recorded, ids);
  // Nothing was left behind under a temporary name.
  auto names = os::ListDir(Root() + "/inbox/reader");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), ids.size());
}

// The lock table holds only the names in use: requests for any number of names leave nothing
// behind.
TEST_F(CoreTest, LockTableKeepsOnlyNamesInUse) {
  for (int i = 0; i < 500; ++i) {
    (void)store_->messages().ListInbox("missing-" + std::to_string(i), "reader");
    (void)store_->notes().AddNote("ws-" + std::to_string(i), NoteInput{.Content = "x"}, "writer");
  }
  ASSERT_TRUE(store_->messages().postMessage("ws", "reader", "", "", "hello", "writer", ""));
  EXPECT_EQ(StoreTestAccess::LockEntries(*store_), 0u);
}

// More persisted workspaces than the cache keeps open: one writer puts every workspace's
// events into its own database, the cache stays within its bound, and idle databases are
// closed and opened again on their next use.
TEST_F(CoreTest, ManyWorkspacesShareOneWriterAndABoundedCache) {
  constexpr int kSpaces = static_cast<int>(kOpenDatabases) + 8;
  std::vector<std::string> names;
  for (int i = 0; i < kSpaces; ++i) {
    names.push_back("w" + std::to_string(i));
    AddWorkspace(names.back());
  }
  store_->EnablePersistence();
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : names) {
      store_->events().emit(name, "builder", "note", name + " " + std::to_string(round), "");
    }
  }
  EXPECT_LE(StoreTestAccess::OpenDatabases(*store_), kOpenDatabases);
  ASSERT_TRUE(testing::Eventually([&] {
    StoreTestAccess::CloseIdleDatabases(*store_, base::Duration::zero());
    return StoreTestAccess::OpenDatabases(*store_) == 0;
  }));
  store_->events().emit(names[0], "builder", "note", "after the sweep", "");
  ASSERT_TRUE(store_->Close());

  for (const std::string& name : names) {
    auto db = wsdb::Open(data_ + "/workspaces/" + name);
    ASSERT_TRUE(db) << db.error().message();
    std::vector<std::string> summaries;
    ASSERT_TRUE((*db)->Query("SELECT summary FROM events ORDER BY id", {},
                             [&](const wsdb::Row& row) -> base::Result<> {
                               summaries.push_back(row.Text(0));
                               return base::Ok();
                             }));
    std::vector<std::string> want = {name + " 0", name + " 1", name + " 2"};
    if (name == names[0]) want.push_back("after the sweep");
    EXPECT_EQ(summaries, want) << name;
    ASSERT_TRUE((*db)->Close());
  }
}

}  // namespace
}  // namespace palvero::store
