#pragma once

// For tests of the store: a data directory in a temporary folder with one workspace, and
// access to the store's clock and intervals.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "store/record_rules.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace palvero::store {

// The one way tests reach the store's internals: its clock and intervals, its locks, the
// waiter registry, the event feed's ring and writer, the file limits, the hash check and the
// file sweep.
struct StoreTestAccess {
  static void SetClock(Store& s, std::function<base::Time()> now) { s.core_.now_ = std::move(now); }
  static void SetIntervals(Store& s, base::Duration recheck, base::Duration listen_stop) {
    s.waits().recheck_interval_ = recheck;
    s.events().listen_stop_delay_ = listen_stop;
  }
  static size_t PendingWaits(Store& s) {
    std::lock_guard lock(s.waits().waits_mu_);
    return s.waits().waits_.size() + static_cast<size_t>(s.waits().parked_outside_.load());
  }
  static size_t ListenerKeys(Store& s) {
    std::lock_guard lock(s.waits().notify_mu_);
    return s.waits().listeners_.size();
  }
  // The lock of one workspace, by its mutex; its entry stays for the store's life.
  static std::mutex& StoreLock(Store& s, std::string_view ws) { return s.core_.pinnedLock(ws); }
  static Core& CoreOf(Store& s) { return s.core_; }
  // Entries of the workspace lock table, and databases open in the cache.
  static size_t LockEntries(Store& s) {
    std::lock_guard lock(s.core_.locks_mu_);
    return s.core_.locks_.size();
  }
  static size_t OpenDatabases(Store& s) {
    std::lock_guard lock(s.core_.dbs_.mu);
    return s.core_.dbs_.open.size();
  }
  // One pass of the idle sweep of the database cache.
  static void CloseIdleDatabases(Store& s, base::Duration idle) { s.core_.closeIdleDBs(idle); }
  // The ring of a workspace (empty when it has no feed state yet).
  static std::vector<Event> Ring(Store& s, std::string_view ws) {
    EventFeed& feed = s.events();
    std::lock_guard lock(feed.mu_);
    auto it = feed.spaces_.find(ws);
    if (it == feed.spaces_.end()) return {};
    return {it->second->recent.begin(), it->second->recent.end()};
  }
  // The writer queue of a workspace, or none.
  static std::shared_ptr<EventQueue> WriterQueue(Store& s, std::string_view ws) {
    EventFeed& feed = s.events();
    std::lock_guard lock(feed.mu_);
    auto it = feed.spaces_.find(ws);
    if (it == feed.spaces_.end()) return nullptr;
    return it->second->writes;
  }
  // Events waiting for the writer; -1 when the workspace has no writer.
  static int WriterBacklog(Store& s, std::string_view ws) {
    EventFeed& feed = s.events();
    std::lock_guard lock(feed.mu_);
    auto it = feed.spaces_.find(ws);
    if (it == feed.spaces_.end() || !it->second->writes) return -1;
    return static_cast<int>(it->second->writes->size());
  }
  static const SharedFiles::FileState& FileMeta(Store& s) { return s.files().file_meta_; }
  // The workspace's shared-file lock.
  static std::mutex& FileLock(Store& s, std::string_view ws) {
    return s.files().file_lock(*s.files().GetFileSpace(ws));
  }
  // The hash check of a save, under the store lock the caller holds.
  static base::Result<> RequireHash(Store& s, std::string_view ws, std::string_view path,
                                    std::string_view expected_hash) {
    return s.documents().requireHash(ws, path, expected_hash);
  }
  // One pass of the file sweep, of one workspace or of all.
  static base::Result<> SweepWorkspaceFiles(Store& s, std::string_view ws) {
    return s.files().sweepWorkspaceFiles(ws);
  }
  static void SweepFiles(Store& s) { s.files().sweepFiles(); }
  // The names the agents' touch and live-activity memory holds, and whether it holds one.
  static std::pair<size_t, size_t> AgentMemory(Store& s) {
    std::lock_guard lock(s.agents().touch_mu_);
    return {s.agents().touched_.size(), s.agents().live_.size()};
  }
  static bool Touched(Store& s, std::string_view ws, std::string_view agent) {
    std::lock_guard lock(s.agents().touch_mu_);
    return s.agents().touched_.contains(std::string(ws) + "/" + std::string(agent));
  }
  static bool Live(Store& s, std::string_view ws, std::string_view agent) {
    std::lock_guard lock(s.agents().touch_mu_);
    return s.agents().live_.contains(std::string(ws) + "/" + std::string(agent));
  }
};

// A data directory with "workspaces/ws", and the store on it.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kWorkspace = "ws";

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    data_ = dir_.path() + "/data";
    ASSERT_TRUE(os::Mkdir(data_, 0755));
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces", 0755));
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/ws", 0755));
    auto s = NewStore(data_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  std::string Root() const { return data_ + "/workspaces/ws"; }
  void Write(std::string_view rel, std::string_view content) const {
    dir_.Write("data/workspaces/ws/" + std::string(rel), content);
  }
  std::string Read(std::string_view rel) const {
    return dir_.Read("data/workspaces/ws/" + std::string(rel));
  }
  // A fresh store on the same data directory, as after a restart.
  void Restart() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    store_.reset();
    auto s = NewStore(data_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<Store> store_;
};

}  // namespace palvero::store
