#pragma once

// The core every part of the store shares: the data directory, the store lock, the clock,
// record IDs, the workspace folders, the database cache, the event feed (emit) and the
// change signal with the waits (notify), and the background timers and check pool. Only the
// store's own files use it; callers reach the store through Store (store.h).
//
// Locks, outermost first: the store lock (LockWorkspace) or the shared-file lock of
// SharedFiles (never both), then the event feed's lock, then the database cache's lock. The
// touch lock of Agents and the notify lock of Waits are innermost and never held while
// another store lock is taken. A changing operation checks its inputs, takes the store lock,
// resolves the workspace (workspaceRoot), checks the expected hash, writes, then raises the
// change signal (notify) and records its event (emit), both still under the store lock; a
// failed operation does neither.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/timers.h"
#include "base/ulid.h"
#include "store/events.h"
#include "store/log_once.h"
#include "store/waits.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

class Core {
 public:
  explicit Core(std::string data_dir);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& dataDir() const { return data_dir_; }
  // The store's clock: the system clock in the local offset.
  base::Time now() const { return now_(); }
  // A new record ID: strictly increasing within the process.
  std::string newID() { return new_id_(); }

  // The store lock over the file-backed records of the workspace. Every workspace shares the
  // one lock for now; this is the one place that decides which lock a workspace takes.
  [[nodiscard]] std::unique_lock<std::mutex> LockWorkspace(std::string_view workspace);

  // Set when Close starts: later calls of the store fail with kErrStoreClosed.
  bool closed() const { return closed_.load(); }

  // The workspace names below "workspaces", sorted; none when the folder is missing.
  base::Result<std::vector<std::string>> ListWorkspaces();
  // The folder of a workspace, checked without following links; kErrStoreClosed after Close.
  base::Result<std::string> workspaceRoot(std::string_view name);
  // Sorted names of the regular ".md" files of one folder of a workspace; takes the store
  // lock.
  base::Result<std::vector<std::string>> listNames(std::string_view workspace,
                                                   std::string_view folder);

  // The workspace's open database, opened and migrated on first use and cached.
  base::Result<std::shared_ptr<wsdb::DB>> workspaceDB(std::string_view workspace);

  // Records an event with its kind's default link. Never fails towards the caller.
  void emit(std::string_view workspace, std::string_view agent, std::string_view kind,
            std::string_view summary, std::string_view body) {
    events_.emit(workspace, agent, kind, summary, body);
  }
  void emitLinked(std::string_view workspace, std::string_view agent, std::string_view kind,
                  std::string_view summary, std::string_view body, std::string_view link) {
    events_.emitLinked(workspace, agent, kind, summary, body, link);
  }
  // Raises the workspace's change signal. Never fails.
  void notify(std::string_view workspace) { waits_.notify(workspace); }

  EventFeed& events() { return events_; }
  Waits& waits() { return waits_; }
  // The problems logged once (its lock is innermost: taken under any other).
  LogOnce& logOnce() { return log_once_; }
  // One timer thread for every deadline of the store (long-poll deadlines and re-checks, the
  // stop timers of listening events), and the pool that runs the checks of parked long polls.
  base::TimerQueue& timers() { return timers_; }
  base::TaskPool& checks() { return checks_; }

  // Drains and stops the event writers, then closes the databases. Later calls of the store
  // fail with kErrStoreClosed. A second call does nothing.
  base::Result<> Close();
  // Ends the parked waits, then the check pool and the timers: their callbacks use the store.
  void Shutdown();

 private:
  friend class EventFeed;  // sets closed_ under the feed's lock
  friend struct StoreTestAccess;

  // Closes every cached database; later workspaceDB calls fail.
  base::Result<> closeDBs();

  // The database cache.
  struct WorkspaceDBs {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<wsdb::DB>, std::less<>> open;
    bool closed = false;
  };

  // Fields of the core, in this order.
  const std::string data_dir_;
  std::mutex mu_;  // the store lock: every file-backed record of every workspace
  std::function<base::Time()> now_;
  base::UlidGenerator id_gen_;
  std::function<std::string()> new_id_;
  std::atomic<bool> closed_{false};
  WorkspaceDBs dbs_;
  LogOnce log_once_;
  EventFeed events_;
  Waits waits_;
  // Declared last so that they stop first: their callbacks use the fields above.
  base::TaskPool checks_{4};
  base::TimerQueue timers_;
};

}  // namespace palvero::store
