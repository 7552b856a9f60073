#pragma once

// For tests of the store: a data directory in a temporary folder with one workspace, and
// access to the store's clock and intervals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/testing.h"
#include "store/record_rules.h"
#include "store/store.h"
#include "workspace/test_dir.h"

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
    return s.waits().waits_.size();
  }
  static size_t ListenerKeys(Store& s) {
    std::lock_guard lock(s.waits().notify_mu_);
    return s.waits().listeners_.size();
  }
  static std::mutex& StoreLock(Store& s) { return s.core_.mu_; }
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
};

// A data directory with "workspaces/ws", and the store on it.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kWorkspace = "ws";

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    data_ = dir_.path() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data_ + "/workspaces").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data_ + "/workspaces/ws").c_str(), 0755), 0);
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

  workspace::TestDir dir_;
  std::string data_;
  std::unique_ptr<Store> store_;
};

// Records logged while it lives, written to a file of its own.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.path() + "/log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    logging::ResetForTesting(fd_);
  }
  ~LogCapture() {
    logging::ResetForTesting(2);
    ::close(fd_);
  }
  std::string Text() const { return workspace::TestDir::ReadPath(path_); }
  // How many records hold the text.
  size_t Count(std::string_view text) const {
    const std::string all = Text();
    size_t n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

 private:
  workspace::TestDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A value set once by another thread, waited for with a bound.
template <class T>
class Latest {
 public:
  void Set(T v) {
    // Notified under the lock: the waiter may destroy this as soon as it sees the value.
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    set_ = true;
    cv_.notify_all();
  }
  // False when nothing came within the bound (generous: a failed test, not a timing check).
  bool WaitFor(T& out, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return set_; })) return false;
    out = value_;
    return true;
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  T value_{};
  bool set_ = false;
};

}  // namespace palvero::store
