/*
 * Holds what the store's parts share: workspace locks with an order of landings, folder flushes,
 * workspace paths and a cache of open databases. A writer reserves a ticket under the workspace
 * lock, lets the lock go and calls Land, which waits for the ticket's turn, makes the change and
 * flushes the folder. A ticket must be landed or given up, because later ones wait for it. Lock
 * entries live as long as their counted users; databases are closed by eviction, by the idle sweep
 * or by Close.
 */
#include "store/core.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/path.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/disk.h"
#include "store/errors.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWorkspacesDir = "workspaces";

// With a sweep every 10 seconds, an unheld database closes roughly 20 to 30 seconds after its last
// use: one that is 19 seconds idle at a sweep goes at the next, at 29.
constexpr auto kIdleDatabase = std::chrono::seconds(20);
constexpr auto kIdleSweep = std::chrono::seconds(10);
constexpr size_t kClosers = 32;  // threads that close the databases at the store's close

}  // namespace

// One workspace's entry of the lock table.
struct WorkspaceLockState {
  std::string name;
  size_t refs = 0;  // holders, waiters and tickets; guarded by the table's lock
  std::mutex mu;    // the workspace lock
  // Guarded by mu: the landing order.
  std::condition_variable turn;
  // Tickets from next_landing up to, but not including, next_ticket are outstanding: with 5 here
  // and 3 below, tickets 3 and 4 have yet to land. Equal numbers mean that none is.
  uint64_t next_ticket = 0;   // the number the next reservation gets
  uint64_t next_landing = 0;  // the ticket whose turn it is
  // Files with a change reserved and not yet landed; turn is notified when one goes.
  std::set<std::string, std::less<>> changing;
};

// Blocks until the workspace is free. The caller has already counted its reference, so the entry
// cannot go while this waits.
WorkspaceLock::WorkspaceLock(Core& core, WorkspaceLockState* state)
    : core_(&core), state_(state), held_(state->mu) {}

WorkspaceLock::WorkspaceLock(WorkspaceLock&& other) noexcept
    : core_(other.core_),
      state_(std::exchange(other.state_, nullptr)),
      held_(std::move(other.held_)) {}

WorkspaceLock::~WorkspaceLock() {
  // The mutex is part of the state, so it must be unlocked before releaseState, which may delete
  // the state.
  if (held_.owns_lock()) held_.unlock();
  if (state_) core_->releaseState(state_);
}

LandingTicket::LandingTicket(LandingTicket&& other) noexcept
    : core_(other.core_),
      state_(std::exchange(other.state_, nullptr)),
      number_(other.number_),
      file_(std::move(other.file_)) {}

LandingTicket& LandingTicket::operator=(LandingTicket&& other) noexcept {
  if (this != &other) {
    // The ticket held so far is given up first, or its number would never pass; this can block
    // until its turn comes.
    GiveUp();
    core_ = other.core_;
    state_ = std::exchange(other.state_, nullptr);
    number_ = other.number_;
    file_ = std::move(other.file_);
  }
  return *this;
}

LandingTicket::~LandingTicket() {
  GiveUp();
}

// Takes the workspace lock itself, so the calling thread must not hold it. A ticket that was
// landed, moved from or given up has no state and returns at once.
void LandingTicket::GiveUp() {
  if (!state_) return;
  WorkspaceLockState* state = std::exchange(state_, nullptr);
  {
    std::unique_lock lock(state->mu);
    // The landings before it may still land: its turn comes after theirs.
    state->turn.wait(lock, [&] { return state->next_landing == number_; });
    ++state->next_landing;
    if (!file_.empty()) state->changing.erase(file_);
  }
  // Waiters want different things, a ticket number, a free file or no landing left, so all are
  // woken. This comes before releaseState, which may delete the condition variable.
  state->turn.notify_all();
  core_->releaseState(state);
}

Core::Core(std::string data_dir)
    : data_dir_(std::move(data_dir)),
      now_([] { return base::Time::Now().Local(); }),
      new_id_([this] { return id_gen_.New(now_()).String(); }),
      events_(*this),
      waits_(*this) {}

// Defined here because locks_ can delete its entries only where WorkspaceLockState is a complete
// type.
Core::~Core() = default;

// Counts the caller in under the table's lock, before it waits for the workspace lock, so the
// entry outlives that wait. Each call needs one releaseState.
WorkspaceLockState* Core::acquireState(std::string_view workspace) {
  std::lock_guard lock(locks_mu_);
  auto it = locks_.find(workspace);
  if (it == locks_.end()) {
    auto state = std::make_unique<WorkspaceLockState>();
    state->name = std::string(workspace);
    it = locks_.emplace(state->name, std::move(state)).first;
  }
  ++it->second->refs;
  return it->second.get();
}

void Core::releaseState(WorkspaceLockState* state) {
  std::lock_guard lock(locks_mu_);
  // Names come from requests: an entry goes with its last user, so the table never grows
  // beyond the workspaces in use.
  if (--state->refs == 0) locks_.erase(state->name);
}

// The reference taken here is not given back, so the entry and its mutex stay for the life of the
// table.
std::mutex& Core::pinnedLock(std::string_view workspace) {
  return acquireState(workspace)->mu;
}

WorkspaceLock Core::LockWorkspace(std::string_view workspace) {
  return WorkspaceLock(*this, acquireState(workspace));
}

WorkspaceLock Core::LockWorkspaceFile(std::string_view workspace, std::string_view file) {
  WorkspaceLock lock = LockWorkspace(workspace);
  WorkspaceLockState* state = lock.state_;
  // The wait frees the workspace lock, which the pending landing needs in order to finish.
  // Reserved changes to other files do not hold this up.
  state->turn.wait(lock.held_, [&] { return !state->changing.contains(file); });
  return lock;
}

// The set holds a name once, so take the lock with LockWorkspaceFile for the same file: with two
// reservations of one file, the first landing would clear the mark of both. The name must not be
// empty, as an empty file_ stands for no mark.
LandingTicket Core::ReserveFileLanding(WorkspaceLock& lock, std::string_view file) {
  LandingTicket ticket = ReserveLanding(lock);
  ticket.file_ = std::string(file);
  lock.state_->changing.insert(ticket.file_);
  return ticket;
}

LandingTicket Core::ReserveLanding(WorkspaceLock& lock) {
  LandingTicket ticket;
  ticket.core_ = this;
  ticket.number_ = lock.state_->next_ticket++;
  {
    // The ticket's own reference keeps the entry after the caller drops the lock. The table's lock
    // is taken here with the workspace lock held, so nothing may wait for a workspace lock while
    // holding the table's.
    std::lock_guard table(locks_mu_);
    ++lock.state_->refs;
  }
  ticket.state_ = lock.state_;
  return ticket;
}

base::Result<> Core::Land(LandingTicket& ticket, const std::function<base::Result<>()>& land,
                          const std::string& dir) {
  // Emptying the ticket spends it: a second Land gets the error below, and the destructor has
  // nothing to give up.
  WorkspaceLockState* state = std::exchange(ticket.state_, nullptr);
  if (!state) return base::Error("land: no landing reserved");
  base::Result<> landed = base::Ok();
  {
    // The turn passes on whatever way land leaves, or every later landing would wait forever.
    struct PassTurn {
      Core& core;
      WorkspaceLockState* state;
      ~PassTurn() {
        state->turn.notify_all();
        core.releaseState(state);
      }
    } pass{*this, state};
    // Locals are destroyed in reverse order: the turn advances under the mutex, the mutex is
    // freed, and then the waiters are woken and the reference is released.
    std::unique_lock lock(state->mu);
    state->turn.wait(lock, [&] { return state->next_landing == ticket.number_; });
    // The file's next change may go on once this one is in place (or has failed).
    struct Advance {
      WorkspaceLockState& state;
      const std::string& file;
      ~Advance() {
        ++state.next_landing;
        if (!file.empty()) state.changing.erase(file);
      }
    } advance{*state, ticket.file_};
    landed = land();
  }
  TRY(landed);
  // Runs without the workspace lock, so later landings go on meanwhile and can share a flush. A
  // failed landing returns before it.
  return FlushFolder(dir);
}

base::Result<> Core::WriteNewFile(LandingTicket& ticket, const std::string& path,
                                  std::string_view bytes, mode_t mode, mode_t dir_mode,
                                  const std::function<void()>& announce) {
  // The bytes are staged before the turn is awaited, so a slow write does not hold the workspace
  // lock. If staging fails, the ticket is still the caller's to give up.
  workspace::StagedFile staged = TRY(workspace::StageFile(path, bytes, mode, dir_mode));
  return Land(
      ticket,
      [&]() -> base::Result<> {
        TRY(staged.Land());
        // Runs under the workspace lock, once the file is in place and before the folder flush, so
        // announce must not lock this workspace.
        announce();
        return base::Ok();
      },
      base::DirName(path));
}

// The wait frees the lock, so landings reserved in the meantime are waited for as well. The lock
// is held again on return.
void Core::AwaitLandingsLocked(WorkspaceLock& lock) {
  WorkspaceLockState* state = lock.state_;
  state->turn.wait(lock.held_, [&] { return state->next_landing == state->next_ticket; });
}

// Lets callers share flushes of one folder. If A flushes for request 1 while B and C ask as 2 and
// 3, A's flush does not cover them; one of the two then flushes up to 3 and serves both.
base::Result<> Core::FlushFolder(const std::string& dir) {
  std::unique_lock lock(flush_mu_);
  FolderFlush& f = flushes_[dir];
  ++f.users;
  const uint64_t mine = ++f.asked;
  while (f.done < mine) {
    // The running flush may have begun before this caller's rename, so its end alone is not
    // enough: the loop checks the numbers again.
    if (f.running) {
      flush_cv_.wait(lock);
      continue;
    }
    // A flush that starts now covers every rename that asked before it.
    f.running = true;
    const uint64_t covers = f.asked;
    lock.unlock();
    auto r = workspace::FlushLanded(dir);
    lock.lock();
    f.running = false;
    f.done = covers;
    f.error = r ? std::nullopt : std::optional<base::Error>(r.error());
    flush_cv_.notify_all();
  }
  // Copied out first, because the last user erases the entry that f refers to.
  std::optional<base::Error> error = f.error;
  if (--f.users == 0) flushes_.erase(dir);
  if (error) return *error;
  return base::Ok();
}

base::Result<> Core::Close() {
  if (!events_.Stop()) return base::Ok();
  return closeDBs();
}

void Core::Shutdown() {
  // End the parked waits first: their checks may still call the store.
  waits_.EndWaits();
  checks_.Stop();
  timers_.Stop();
}

base::Result<std::vector<std::string>> Core::ListWorkspaces() {
  if (closed()) return base::Error(kErrStoreClosed);
  const std::string dir = base::JoinPath(data_dir_, kWorkspacesDir);
  auto entries = os::ListDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> names;
  for (std::string& name : os::NamesOf(*entries, os::FileType::kDir)) {
    // Folders whose names are not valid slugs are left out, as resolveRoot would refuse them.
    if (workspace::ValidateSlug(name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::string> Core::workspaceRoot(std::string_view name) {
  if (closed()) return base::Error(kErrStoreClosed);
  return resolveRoot(name);
}

// Leaves out the check for a closed store, so that drainingDB can still find a workspace then.
// Lstat does not follow links, so a link in place of either folder is refused.
base::Result<std::string> Core::resolveRoot(std::string_view name) {
  if (auto r = workspace::ValidateSlug(name); !r) {
    return base::Errorf("invalid workspace: %w", r.error());
  }
  const std::string workspaces = base::JoinPath(data_dir_, kWorkspacesDir);
  auto top = os::Lstat(workspaces);
  if (!top) {
    if (base::IsNotExist(top.error())) return base::Error(kErrWorkspaceNotFound);
    return top.error();
  }
  if (top->type != os::FileType::kDir) {
    return base::Errorf("%w: workspaces root must be a directory", base::Error(kErrUnsafePath));
  }
  const std::string root = base::JoinPath(workspaces, name);
  // The slash stops a sibling from matching: "/data2/x" begins with "/data" but not with "/data/".
  // A root of "/" already ends in one.
  const std::string prefix = data_dir_ == "/" ? data_dir_ : data_dir_ + "/";
  if (!root.starts_with(prefix) || root.size() <= prefix.size()) {
    return base::Errorf("%w: workspace escapes data directory", base::Error(kErrUnsafePath));
  }
  auto folder = os::Lstat(root);
  if (!folder) {
    if (base::IsNotExist(folder.error())) return base::Error(kErrWorkspaceNotFound);
    return folder.error();
  }
  if (folder->type != os::FileType::kDir) {
    return base::Errorf("%w: workspace root must be a directory", base::Error(kErrUnsafePath));
  }
  return root;
}

base::Result<std::vector<std::string>> Core::listNames(std::string_view workspace,
                                                       std::string_view folder) {
  // Landings run under this lock, so none changes the folder during the listing.
  auto lock = LockWorkspace(workspace);
  const std::string root = TRY(workspaceRoot(workspace));
  auto dir = OpenSafeDir(root, {folder}, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDirAt(dir->fd.get(), dir->path))) {
    if (e.type == os::FileType::kRegular && e.name.ends_with(".md")) names.push_back(e.name);
  }
  return names;
}

// ---- databases ----

base::Result<std::shared_ptr<wsdb::DB>> Core::workspaceDB(std::string_view workspace) {
  if (closed()) return base::Error(kErrStoreClosed);
  return drainingDB(workspace);
}

// Serves databases until closeDBs marks the cache closed, even when workspaceDB already refuses.
// Opening under the cache lock keeps two callers from opening the same workspace twice.
base::Result<std::shared_ptr<wsdb::DB>> Core::drainingDB(std::string_view workspace) {
  const std::string root = TRY(resolveRoot(workspace));
  std::vector<std::shared_ptr<wsdb::DB>> evicted;
  base::Result<std::shared_ptr<wsdb::DB>> out = base::Error(kErrStoreClosed);
  {
    std::lock_guard lock(dbs_.mu);
    if (dbs_.closed) return base::Error(kErrStoreClosed);
    const auto now = std::chrono::steady_clock::now();
    if (auto it = dbs_.open.find(workspace); it != dbs_.open.end()) {
      it->second.used = now;
      return it->second.db;
    }
    std::shared_ptr<wsdb::DB> db = TRY(wsdb::Open(root));
    dbs_.open.emplace(std::string(workspace), CachedDB{db, now});
    // Beyond the bound, the least recently used databases that nobody holds are closed.
    while (dbs_.open.size() > kOpenDatabases) {
      auto oldest = dbs_.open.end();
      for (auto it = dbs_.open.begin(); it != dbs_.open.end(); ++it) {
        // A count of 1 means that only the cache holds it. The database just opened is also held
        // by the local db, so it is not evicted here.
        if (it->second.db.use_count() != 1) continue;
        if (oldest == dbs_.open.end() || it->second.used < oldest->second.used) oldest = it;
      }
      // With all of them in use, the cache stays above the bound for now.
      if (oldest == dbs_.open.end()) break;
      evicted.push_back(std::move(oldest->second.db));
      dbs_.open.erase(oldest);
    }
    scheduleIdleSweepLocked();
    out = std::move(db);
  }
  // Closed outside the cache lock: a close writes the log back into the database.
  for (auto& db : evicted) (void)db->Close();
  return out;
}

// Call with dbs_.mu held. At most one sweep is pending; the chain ends when the cache is empty,
// and the next open starts it again.
void Core::scheduleIdleSweepLocked() {
  if (dbs_.sweep_scheduled || dbs_.closed || dbs_.open.empty()) return;
  dbs_.sweep_scheduled = true;
  timers_.After(kIdleSweep, [this] { closeIdleDBs(kIdleDatabase); });
}

void Core::closeIdleDBs(base::Duration idle) {
  std::vector<std::shared_ptr<wsdb::DB>> idle_dbs;
  {
    std::lock_guard lock(dbs_.mu);
    dbs_.sweep_scheduled = false;
    if (dbs_.closed) return;
    const auto cutoff = std::chrono::steady_clock::now() - idle;
    for (auto it = dbs_.open.begin(); it != dbs_.open.end();) {
      // A database someone holds stays: its user would find it closed.
      if (it->second.used <= cutoff && it->second.db.use_count() == 1) {
        idle_dbs.push_back(std::move(it->second.db));
        it = dbs_.open.erase(it);
      } else {
        ++it;
      }
    }
    scheduleIdleSweepLocked();
  }
  for (auto& db : idle_dbs) (void)db->Close();
}

base::Result<> Core::closeDBs() {
  std::vector<std::shared_ptr<wsdb::DB>> open;
  {
    std::lock_guard lock(dbs_.mu);
    // Set under the same lock as the emptying, so drainingDB cannot add a database afterwards.
    // Databases still held elsewhere are closed too.
    dbs_.closed = true;
    for (auto& [name, cached] : dbs_.open) open.push_back(std::move(cached.db));
    dbs_.open.clear();
  }
  // Each close writes the database's log back and flushes it: done side by side, the stop
  // takes the time of a few closes, not of all of them.
  std::vector<std::optional<base::Error>> errors(open.size());
  std::atomic<size_t> next{0};
  auto closer = [&] {
    // Each index is handed out once, so the threads write to separate slots of errors and need no
    // lock.
    for (size_t i = next++; i < open.size(); i = next++) {
      if (auto r = open[i]->Close(&kErrStoreClosed); !r) errors[i] = r.error();
    }
  };
  {
    std::vector<std::jthread> closers;
    // The calling thread is a closer too: 5 databases start 4 threads, 100 start 31. The threads
    // are joined at the end of the block, before errors is read.
    for (size_t k = 1; k < std::min(open.size(), kClosers); ++k) closers.emplace_back(closer);
    closer();
  }
  for (auto& e : errors) {
    // One failure does not stop the other closes; only the first error in the list is returned.
    if (e) return *e;
  }
  return base::Ok();
}

}  // namespace palvero::store
