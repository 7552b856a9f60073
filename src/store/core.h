#pragma once

// The core every part of the store shares: the data directory, the store lock, the clock,
// record IDs, the workspace folders, the database cache, the event feed (emit) and the
// change signal with the waits (notify), and the background timers and check pool. Only the
// store's own files use it; callers reach the store through Store (store.h).
//
// Locks, outermost first: a workspace lock (LockWorkspace: one per workspace, so workspaces
// never wait for each other; never two at once) or the shared-file lock of SharedFiles (never
// both), then the event feed's lock, then the database cache's lock. The record index's lock
// (Notes, Messages) is taken under a workspace lock or alone, and the folder watches' lock
// under it: workspace lock, then index lock, then watch lock. The touch lock of Agents, the
// notify lock of Waits, the lock table's and the folder flushes' locks are innermost and never
// held while another store lock is taken. A changing operation checks its inputs, takes the
// workspace lock, resolves the workspace (workspaceRoot), checks the expected hash, writes,
// then raises the change signal (notify) and records its event (emit), both still under the
// workspace lock; a failed operation does neither.
//
// A durable write is done in three steps so that no workspace lock is held across a flush:
// under the lock the change is decided (a new record's ID taken, an existing file read and
// checked) and a landing reserved (ReserveLanding); the file is written and flushed under a
// temporary name without it (workspace::StageFile); Land takes the lock again, in the order
// the landings were reserved, renames the file into place, raises the signal and records the
// event, then flushes the folder without the lock, one flush for every rename that landed in
// it meanwhile. A call returns after that flush, so nothing it reported is lost on a crash;
// records appear in the order of their IDs. A change that rewrites an existing file reserves
// its landing for that file (ReserveFileLanding) and is locked with LockWorkspaceFile: the
// next change of the same file waits until the previous one has landed, so what it reads and
// checks (an expected hash, a mark that only moves forward) is what the last change wrote.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Open databases hold three files each (the database, its log and its shared memory) and a
// page cache: a server with many workspaces keeps only this many, the busiest, open.
inline constexpr size_t kOpenDatabases = 32;

class Core;
struct WorkspaceLockState;

// The held lock of one workspace (Core::LockWorkspace); released when it goes.
class WorkspaceLock {
 public:
  WorkspaceLock(WorkspaceLock&& other) noexcept;
  WorkspaceLock& operator=(WorkspaceLock&&) = delete;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

  void lock() { held_.lock(); }
  void unlock() { held_.unlock(); }
  bool owns_lock() const { return held_.owns_lock(); }

 private:
  friend class Core;
  WorkspaceLock(Core& core, WorkspaceLockState* state);

  Core* core_;
  WorkspaceLockState* state_;  // its table entry lives while this holds a reference
  std::unique_lock<std::mutex> held_;
};

// A place in the landing order of one workspace (Core::ReserveLanding). Dropped unused, it
// gives its turn up, so that the landings behind it go on.
class LandingTicket {
 public:
  LandingTicket() = default;
  LandingTicket(LandingTicket&& other) noexcept;
  LandingTicket& operator=(LandingTicket&& other) noexcept;
  LandingTicket(const LandingTicket&) = delete;
  LandingTicket& operator=(const LandingTicket&) = delete;
  ~LandingTicket();

 private:
  friend class Core;
  void GiveUp();

  Core* core_ = nullptr;
  WorkspaceLockState* state_ = nullptr;
  uint64_t number_ = 0;
  std::string file_;  // the file whose change it carries (ReserveFileLanding), or ""
};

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

  // The lock over the file-backed records of one workspace. Each workspace name has its own:
  // changes of one workspace keep their order, different workspaces never wait for each
  // other. A lock is never held while another workspace's is taken.
  [[nodiscard]] WorkspaceLock LockWorkspace(std::string_view workspace);
  // LockWorkspace for a change of one file of the workspace (`file`, relative to its folder):
  // returns once no earlier change of that file is still on its way to its landing, so the
  // file read under the lock is the one the last change left.
  [[nodiscard]] WorkspaceLock LockWorkspaceFile(std::string_view workspace, std::string_view file);

  // A place in the workspace's landing order; `lock` is that workspace's lock, held, under
  // which the record's ID was just taken, so the order of landings is the order of IDs.
  [[nodiscard]] LandingTicket ReserveLanding(WorkspaceLock& lock);
  // ReserveLanding for a change of `file` decided under `lock` (taken with LockWorkspaceFile):
  // until the ticket has landed or is given up, the next LockWorkspaceFile of that file waits.
  [[nodiscard]] LandingTicket ReserveFileLanding(WorkspaceLock& lock, std::string_view file);
  // Waits for the ticket's turn under the workspace lock, runs `land` (rename the staged file
  // into place, raise the signal, record the event) and passes the turn on; then, with the
  // lock released, flushes `dir`, sharing the flush with every landing that came meanwhile.
  // The ticket is used up either way. The result is land's failure or the flush's.
  base::Result<> Land(LandingTicket& ticket, const std::function<base::Result<>()>& land,
                      const std::string& dir);
  // The whole durable write of a file, new or replacing one, for a reserved landing: stages
  // `bytes` for `path` without the lock, then lands it and runs `announce` (notify, emit)
  // under the lock, then flushes its folder.
  base::Result<> WriteNewFile(LandingTicket& ticket, const std::string& path,
                              std::string_view bytes, mode_t mode, mode_t dir_mode,
                              const std::function<void()>& announce);
  // Flushes a folder, so that the renames into and out of it are on the disk; one flush serves
  // every caller that asked while none was under way. Called without any store lock.
  base::Result<> FlushFolder(const std::string& dir);
  // Waits, with the workspace lock held by `lock`, until no reserved landing of the workspace
  // is outstanding (their temporary files are then gone or in place).
  void AwaitLandingsLocked(WorkspaceLock& lock);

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
  // The same while the store closes: for the event writer, which drains its queues into the
  // databases after later calls of the store already fail.
  base::Result<std::shared_ptr<wsdb::DB>> drainingDB(std::string_view workspace);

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

  friend class WorkspaceLock;
  friend class LandingTicket;

  // workspaceRoot without the closed check.
  base::Result<std::string> resolveRoot(std::string_view name);
  // Closes every cached database; later workspaceDB calls fail.
  base::Result<> closeDBs();
  // Closes the cached databases that nobody uses and that were idle for `idle`, and the least
  // recently used ones beyond the bound of open databases.
  void closeIdleDBs(base::Duration idle);
  void scheduleIdleSweepLocked();

  // The table entry of a workspace's lock with one more reference; Release drops it.
  WorkspaceLockState* acquireState(std::string_view workspace);
  void releaseState(WorkspaceLockState* state);
  // The entry of a workspace that tests hold by its mutex; it stays for the core's life.
  std::mutex& pinnedLock(std::string_view workspace);

  // The database cache: at most kOpenDatabases open, idle ones closed by a timer.
  struct CachedDB {
    std::shared_ptr<wsdb::DB> db;
    std::chrono::steady_clock::time_point used;
  };
  struct WorkspaceDBs {
    std::mutex mu;
    std::map<std::string, CachedDB, std::less<>> open;
    bool closed = false;
    bool sweep_scheduled = false;
  };
  // A folder's shared flush.
  struct FolderFlush {
    uint64_t asked = 0;  // flushes asked for
    uint64_t done = 0;   // asks covered by a finished flush
    bool running = false;
    size_t users = 0;                  // callers in flushFolder for this folder
    std::optional<base::Error> error;  // of the last finished flush
  };

  // Fields of the core, in this order.
  const std::string data_dir_;
  // The lock table: one entry per workspace name in use, dropped with its last reference.
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<WorkspaceLockState>, std::less<>> locks_;
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::map<std::string, FolderFlush, std::less<>> flushes_;
  std::function<base::Time()> now_;
  base::UlidGenerator id_gen_;
  std::function<std::string()> new_id_;
  std::atomic<bool> closed_{false};
  WorkspaceDBs dbs_;
  LogOnce log_once_;
  EventFeed events_;
  Waits waits_;
  // Declared last so that they stop first: their callbacks use the fields above.
  // A wake's replies are written by these threads side by side: one per core, from 8 to 16.
  base::TaskPool checks_{
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 8u, 16u))};
  base::TimerQueue timers_;
};

}  // namespace palvero::store
