#pragma once

// The one way tests and benchmarks reach the store's internals (no test framework needed).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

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
  // The names the agents' touch and live-activity memory holds, and whether it holds one.
  static std::pair<size_t, size_t> AgentMemory(Store& s) {
    std::lock_guard lock(s.agents().touch_mu_);
    return {s.agents().touched_.size(), s.agents().live_.size()};
  }
  static bool Touched(Store& s, std::string_view ws, std::string_view agent) {
    std::lock_guard lock(s.agents().touch_mu_);
    return s.agents().touched_.contains(std::string(ws) + "/" + std::string(agent));
  }
  // The answers of reading every record or message file, which the indexes must equal.
  static base::Result<std::vector<RecordSummary>> ScanRecords(Store& s, std::string_view ws,
                                                              std::string_view folder,
                                                              std::string_view kind) {
    return s.notes().scanRecords(ws, folder, kind);
  }
  static base::Result<std::vector<SearchHit>> ScanSearch(Store& s, std::string_view ws,
                                                         std::string_view kinds,
                                                         std::string_view query,
                                                         std::string_view note_type,
                                                         std::string_view since, int limit) {
    return s.notes().scanSearch(ws, kinds, query, note_type, since, limit);
  }
  // A catch-up batch after bound and the mark after it, without moving the stored mark: from
  // the index, or from reading every note.
  static base::Result<std::pair<CatchUp, std::string>> PlanCatchUp(Store& s, std::string_view ws,
                                                                   std::string_view agent,
                                                                   const std::string& bound,
                                                                   size_t batch, bool scan) {
    auto plan = [&]() -> base::Result<Notes::CatchUpPlan> {
      if (scan) return s.notes().scanCatchUp(ws, agent, bound, batch);
      const std::string root = TRY(s.workspaceRoot(ws));
      return s.notes().planCatchUp(ws, root, agent, bound, batch);
    }();
    if (!plan) return plan.error();
    return std::pair{std::move(plan->batch), std::move(plan->mark)};
  }
  static base::Result<std::vector<InboxMessage>> ScanInbox(Store& s, std::string_view ws,
                                                           std::string_view agent) {
    return s.messages().scanInbox(ws, agent);
  }
  static bool Live(Store& s, std::string_view ws, std::string_view agent) {
    std::lock_guard lock(s.agents().touch_mu_);
    return s.agents().live_.contains(std::string(ws) + "/" + std::string(agent));
  }
};

}  // namespace palvero::store
