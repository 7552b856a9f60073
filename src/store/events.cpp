// The workspace databases and the event feed of the store.

#include "store/events.h"

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "store/core.h"
#include "store/errors.h"
#include "store/record_rules.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWarnPersistence = "event persistence unavailable workspace=%s error=%v";
constexpr std::string_view kWarnHistory = "event history not loaded workspace=%s error=%v";
constexpr std::string_view kWarnQueueFull = "event queue full, writing directly workspace=%s";
constexpr std::string_view kWarnDirectWrite = "event not persisted workspace=%s id=%d error=%v";
constexpr std::string_view kWarnBatchWrite = "events not persisted workspace=%s count=%d error=%v";
constexpr std::string_view kErrorRecording = "event not recorded workspace=%s kind=%s error=%s";

constexpr std::string_view kListeningKind = "listening";
constexpr std::string_view kIsListening = " is listening (";
constexpr std::string_view kIsListeningEnd = ")";
constexpr std::string_view kStoppedListening = " stopped listening";

// Far enough for any reader, near enough that the clock arithmetic cannot overflow.
constexpr base::Duration kLongestPop = std::chrono::hours(24 * 365);

// MAX over an empty table still gives one row, holding NULL, so the reader of this query has to
// test for NULL before taking the number.
constexpr std::string_view kSelectMaxID = "SELECT MAX(id) FROM events";
// Writes the log back without waiting for readers; at most once a second per workspace.
constexpr std::string_view kCheckpoint = "PRAGMA wal_checkpoint(PASSIVE)";
constexpr auto kCheckpointGap = std::chrono::seconds(1);
// The column order here is the order of the values bound in insertEvents; change both together.
constexpr std::string_view kInsertEvent =
    "INSERT INTO events(id, time, agent, kind, summary, body, link) VALUES (?, ?, ?, ?, ?, ?, ?)";
// scanEvents reads these columns by position, 0 to 6, so kQueryBase and kQueryAfter must list them
// in the same order. The alias e is what the join and conditions added by queryEvents refer to.
constexpr std::string_view kQueryBase =
    "SELECT e.id, e.time, e.agent, e.kind, e.summary, e.body, e.link FROM events e";
// The newest events above an ID, oldest first: a replay is bounded like the ring.
constexpr std::string_view kQueryAfter =
    "SELECT id, time, agent, kind, summary, body, link FROM (SELECT id, time, agent, kind, "
    "summary, body, link FROM events WHERE id > ? ORDER BY id DESC LIMIT ?) ORDER BY id";

std::string ListenerKey(std::string_view workspace, std::string_view agent) {
  std::string key(workspace);
  key += '/';
  key += agent;
  return key;
}

// Used by emit when the caller names no link. Kinds not listed here get an empty link.
std::string_view DefaultLink(std::string_view kind) {
  if (kind == "file") return "view:files";
  if (kind == "join" || kind == "leave" || kind == "activity" || kind == "tool" ||
      kind == "listening") {
    return "view:roster";
  }
  if (kind == "tasks") return "view:tasks";
  if (kind == "settings") return "view:settings";
  return "";
}

// Words of a text split at runs of Unicode white space.
std::vector<std::string_view> SplitWords(std::string_view text) {
  // The words are views into the text, so the text must outlive them. Bytes that decode to
  // kRuneError count as part of a word, not as space. For " fix  bug" a word opens at 1 and closes
  // at 4, the next opens at 6 and is closed by the check after the loop.
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    const bool space = d.rune != base::kRuneError && base::IsSpace(d.rune);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.size;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The whole batch goes into one transaction with one prepared statement. The first failing insert
// leaves the callback through TRY, and its error becomes the result for the batch.
base::Result<> insertEvents(wsdb::DB& db, std::span<const Event> events) {
  return db.Tx([&](wsdb::Conn& conn) -> base::Result<> {
    wsdb::Stmt stmt = TRY(conn.Prepare(kInsertEvent));
    for (const Event& e : events) {
      const std::string time = base::FormatRFC3339Nano(e.Time.UTC());
      TRY(stmt.Exec({e.ID, time, e.Agent, e.Kind, e.Summary, e.Body, e.Link}));
    }
    return base::Ok();
  });
}

// The returned callback holds a view of the workspace name and a reference to out, so both must
// live until the query ends. The name is filled in from the argument because the selected columns
// don't include it.
wsdb::RowFn scanEvents(std::string_view workspace, std::vector<Event>& out) {
  return [workspace, &out](const wsdb::Row& row) -> base::Result<> {
    Event e;
    e.ID = row.Int(0);
    // A time that can't be parsed leaves the event's default time in place; the row is still
    // returned.
    if (auto t = base::ParseRFC3339(row.Text(1))) e.Time = *t;
    e.Workspace = std::string(workspace);
    e.Agent = row.Text(2);
    e.Kind = row.Text(3);
    e.Summary = row.Text(4);
    e.Body = row.Text(5);
    e.Link = row.Text(6);
    out.push_back(std::move(e));
    return base::Ok();
  };
}

base::Result<std::vector<Event>> queryEvents(wsdb::DB& db, std::string_view workspace,
                                             int64_t before_id, const EventFilter& filter,
                                             int limit) {
  // Conditions and arguments grow in step, because each "?" is bound by position. With before_id
  // 50, kind "file" and limit 20 the query ends in "WHERE e.id < ? AND e.kind = ? ORDER BY e.id
  // DESC LIMIT ?", bound to 50, "file" and 20. A before_id of zero or less sets no upper bound.
  std::string sql(kQueryBase);
  std::vector<std::string> conditions;
  std::vector<wsdb::Arg> args;
  const std::string fts = ftsQuery(filter.Query);
  // A blank search gives no terms, and then the full-text table is not joined at all.
  if (!fts.empty()) {
    sql += " JOIN events_fts ON events_fts.rowid = e.id";
    conditions.push_back("events_fts MATCH ?");
    args.emplace_back(fts);
  }
  if (before_id > 0) {
    conditions.push_back("e.id < ?");
    args.emplace_back(before_id);
  }
  if (!filter.Kind.empty()) {
    conditions.push_back("e.kind = ?");
    args.emplace_back(filter.Kind);
  }
  if (!filter.Agent.empty()) {
    conditions.push_back("e.agent = ?");
    args.emplace_back(filter.Agent);
  }
  if (!conditions.empty()) sql += " WHERE " + base::Join(conditions, " AND ");
  sql += " ORDER BY e.id DESC LIMIT ?";
  // Bound last because its placeholder comes after those of all the conditions.
  args.emplace_back(limit);

  std::vector<Event> out;
  TRY(db.With([&](wsdb::Conn& conn) { return conn.Query(sql, args, scanEvents(workspace, out)); }));
  return out;
}

}  // namespace

// ---- shared helpers ----

std::string firstLine(std::string_view text) {
  // Blank lines are skipped and the line found is trimmed: "\n  Fix it \nmore" gives "Fix it". At
  // the last line end is text.size(), so start becomes one more than the size and the loop stops,
  // also for an empty text.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "";
}

// Each word becomes a quoted prefix term, and terms separated by a space must all match: fix bug
// turns into "fix"* "bug"*. The quotes keep words such as OR from being read as operators, and a
// quote inside a word is doubled so that it can't end the term early.
std::string ftsQuery(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view word : SplitWords(text)) {
    terms.push_back("\"" + base::ReplaceAll(word, "\"", "\"\"") + "\"*");
  }
  return base::Join(terms, " ");
}

// The filter for events held in memory, where queryEvents would use SQL. Empty fields match
// everything, and every word of the query must occur somewhere in the summary or body, in any
// order.
bool EventFilter::matches(const Event& e) const {
  if (!Kind.empty() && e.Kind != Kind) return false;
  if (!Agent.empty() && e.Agent != Agent) return false;
  const std::string query = MatchText(Query);
  // The words point into query, which is why the MatchText result is kept in a named variable.
  const std::vector<std::string_view> words = SplitWords(query);
  if (words.empty()) return true;
  const std::string text = MatchText(e.Summary + " " + e.Body);
  return std::all_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// ---- EventQueue ----

bool EventQueue::TryPush(const Event& e) {
  std::lock_guard lock(mu_);
  // Never waits for room. The caller decides what a refusal means: emit skips a full subscriber
  // but writes the event itself when the writer's queue is full.
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(e);
  cv_.notify_one();
  return true;
}

// Works on a closed queue too, which lets the writer drain what was accepted before the close.
std::optional<Event> EventQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Pop(std::stop_token stop, base::Duration timeout) {
  std::unique_lock lock(mu_);
  // A negative timeout becomes zero, so the call then only looks at what is already there.
  const base::Duration bound = std::clamp(timeout, base::Duration::zero(), kLongestPop);
  cv_.wait_for(lock, stop, bound, [&] { return !items_.empty(); });
  // The wait can also end by timeout or a stop request, so the queue may still be empty here.
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

// Blocks until there is an item or the queue is closed; false means closed and fully drained. The
// limit counts what out already holds: with 3 events in out and a max of 10, at most 7 are added.
bool EventQueue::PopBatch(std::vector<Event>& out, size_t max) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return false;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return true;
}

// Refuses further pushes but keeps the queued items. All waiters are woken because each has to see
// the new state.
void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// The callback sits behind a shared pointer so that SignalReady can hold on to it while it is
// being replaced. An empty function removes it.
void EventQueue::SetOnReady(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

void EventQueue::SignalReady() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_ready_;
  }
  // Called without the lock, so the callback may use this queue again without deadlock. It may
  // still run once after SetOnReady has replaced it.
  if (fn) (*fn)();
}

// ---- the feed ----

void EventFeed::EnablePersistence() {
  // Has to come before a workspace is first used: spaceLocked looks at persist_ only when it
  // creates the entry, and a workspace created earlier stays in memory.
  std::lock_guard lock(mu_);
  persist_ = true;
}

// Shuts the feed down in order: refuse new writes, let the writer drain, then turn readers to the
// ring. Only the first call does this and returns true; a later one returns false at once, even if
// the first is still waiting for the writer.
bool EventFeed::Stop() {
  std::thread writer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    core_.closed_.store(true);
    for (auto& [name, space] : spaces_) {
      if (space->writes) space->writes->Close();
    }
    // The thread is taken out under the lock but joined after it is released, since the writer
    // needs mu_ to finish its rounds.
    writer.swap(writer_);
  }
  writer_cv_.notify_all();
  if (writer.joinable()) writer.join();
  {
    std::lock_guard lock(mu_);
    // Done after the join, when the writer has handled every queued event.
    for (auto& [name, space] : spaces_) space->persisted = false;
  }
  return true;
}

// The caller must hold mu_. Entries are held by pointer, so a returned reference stays good while
// the map grows. The first use of a workspace opens its database and loads its history. If that
// fails, the entry remains without a write queue, and later calls find it and don't try again.
EventFeed::WorkspaceEvents& EventFeed::spaceLocked(std::string_view workspace) {
  if (auto it = spaces_.find(workspace); it != spaces_.end()) return *it->second;
  WorkspaceEvents& space =
      *spaces_.emplace(std::string(workspace), std::make_unique<WorkspaceEvents>()).first->second;
  if (!persist_ || closed_) return space;

  auto db = core_.workspaceDB(workspace);
  if (!db) {
    // A workspace that doesn't exist is an expected case and is not logged.
    if (!base::Is(db.error(), kErrWorkspaceNotFound)) {
      logging::L_warn(kWarnPersistence, workspace, db.error());
    }
    return space;
  }
  int64_t max_id = 0;
  auto r = (*db)->Query(kSelectMaxID, {}, [&](const wsdb::Row& row) -> base::Result<> {
    // With a highest stored ID of 41 the next event gets 42; an empty table gives 1.
    max_id = row.IsNull(0) ? 0 : row.Int(0);
    return base::Ok();
  });
  if (!r) {
    logging::L_warn(kWarnPersistence, workspace, r.error());
    return space;
  }
  // Set before the history is loaded, so a failed load costs only the ring's old entries while new
  // events are still stored.
  space.persisted = true;
  space.next_id = max_id + 1;
  auto history = queryEvents(**db, workspace, 0, {}, static_cast<int>(kRecentEvents));
  if (!history) {
    logging::L_warn(kWarnHistory, workspace, history.error());
  } else {
    // The query returns newest first and the ring is kept oldest first, hence the reversed copy.
    space.recent.assign(history->rbegin(), history->rend());
  }
  StartWriterLocked(space);
  return space;
}

void EventFeed::StartWriterLocked(WorkspaceEvents& space) {
  space.writes = std::make_shared<EventQueue>(kWriterQueue);
  // One thread serves all workspaces and starts with the first persisted one. It begins by locking
  // mu_, so it waits until the caller has finished setting up the entry.
  if (!writer_.joinable()) writer_ = std::thread(&EventFeed::writeEvents, this);
}

// Takes workspaces from pending_ in turn and stores a batch from each. mu_ guards the bookkeeping
// and is released for the database work, so emit isn't held up by the disk.
void EventFeed::writeEvents() {
  std::vector<Event> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return;  // closed, and every queue drained
    const std::string workspace = std::move(pending_.front());
    pending_.pop_front();
    auto it = spaces_.find(workspace);
    if (it == spaces_.end() || !it->second->writes) continue;
    WorkspaceEvents& space = *it->second;
    // Cleared before the queue is read, so an event pushed from now on puts the workspace back in
    // pending_ instead of being left behind.
    space.pending = false;
    std::shared_ptr<EventQueue> queue = space.writes;
    lock.unlock();

    // One batch, then the next workspace's turn: a busy workspace never holds the others up.
    while (batch.size() < kWriterBatch) {
      std::optional<Event> e = queue->TryPop();
      if (!e) break;
      batch.push_back(std::move(*e));
    }
    if (!batch.empty()) {
      auto db = core_.drainingDB(workspace);
      auto r = db ? insertEvents(**db, batch) : base::Result<>(db.error());
      // A batch that fails is logged and dropped, not retried.
      if (!r) logging::L_warn(kWarnBatchWrite, workspace, batch.size(), r.error());
      batch.clear();
      // A workspace that went quiet has its log written back now, off every caller's path, so
      // that closing its database (when idle, or at the stop) has nothing left to write.
      const auto now = std::chrono::steady_clock::now();
      // A true r also proves that db holds a database, which the checkpoint below dereferences.
      // The size test puts the checkpoint off while more events are waiting.
      if (r && queue->size() == 0 && now - space.checkpointed >= kCheckpointGap) {
        space.checkpointed = now;
        (void)(*db)->Query(kCheckpoint, {}, [](const wsdb::Row&) { return base::Ok(); });
      }
    }

    lock.lock();
    // Events may be left over from a full batch or have arrived meanwhile. The flag is tested
    // because emit may have queued the workspace already, and it must not appear in pending_
    // twice.
    if (queue->size() > 0 && !space.pending) {
      space.pending = true;
      pending_.push_back(workspace);
    }
  }
}

void EventFeed::emit(std::string_view workspace, std::string_view agent, std::string_view kind,
                     std::string_view summary, std::string_view body) {
  emitLinked(workspace, agent, kind, summary, body, DefaultLink(kind));
}

// The ID is given out and the event placed in the ring and queues under one lock, so all of them
// hold events in ID order. Exceptions derived from std::exception are logged and not passed on, so
// a failed recording doesn't fail the caller's operation.
void EventFeed::emitLinked(std::string_view workspace, std::string_view agent,
                           std::string_view kind, std::string_view summary, std::string_view body,
                           std::string_view link) {
  std::vector<std::shared_ptr<EventQueue>> ready;
  try {
    std::lock_guard lock(mu_);
    WorkspaceEvents& space = spaceLocked(workspace);
    Event e;
    e.ID = space.next_id++;
    e.Time = core_.now();
    e.Workspace = std::string(workspace);
    // Texts are kept valid UTF-8 so that every writer of events (JSON, HTML, the index) takes
    // them as they are.
    e.Agent = base::ToValidUTF8(agent);
    e.Kind = base::ToValidUTF8(kind);
    e.Summary = sanitizeLine(summary, kSummaryLimit);
    e.Body = base::ToValidUTF8(body);
    e.Link = base::ToValidUTF8(link);

    space.recent.push_back(e);
    while (space.recent.size() > kRecentEvents) space.recent.pop_front();
    for (const auto& q : space.subs) {
      // A subscriber whose queue is full misses this event, and its callback isn't signalled for
      // it.
      if (q->TryPush(e)) ready.push_back(q);
    }
    if (space.writes && !closed_) {
      if (space.writes->TryPush(e)) {
        // Only the first event since the writer last took this workspace queues its name and wakes
        // the writer; later ones are covered by that entry.
        if (!space.pending) {
          space.pending = true;
          pending_.push_back(std::string(workspace));
          writer_cv_.notify_one();
        }
      } else {
        logging::L_warn(kWarnQueueFull, workspace);
        // This write happens while mu_ is held, so it slows all emitters down until it is done. It
        // may reach the table before events with lower IDs, which does no harm because the queries
        // sort by ID.
        auto db = core_.workspaceDB(workspace);
        auto r =
            db ? insertEvents(**db, std::span<const Event>(&e, 1)) : base::Result<>(db.error());
        if (!r) logging::L_warn(kWarnDirectWrite, workspace, e.ID, r.error());
      }
    }
  } catch (const std::exception& ex) {
    logging::L_error(kErrorRecording, workspace, kind, ex.what());
  }
  // Signalled after mu_ is released, so a callback may call back into the feed.
  for (const auto& q : ready) q->SignalReady();
}

EventSubscription EventFeed::SubscribeEvents(std::string_view workspace) {
  auto queue = std::make_shared<EventQueue>(kSubscriberQueue);
  {
    std::lock_guard lock(mu_);
    spaceLocked(workspace).subs.insert(queue);
  }
  // Copies of the cancel function share this flag, so the queue is removed once however often and
  // through whichever copy it is called. The function keeps a pointer to the feed, which must
  // outlive it.
  auto once = std::make_shared<std::once_flag>();
  return {queue, [this, name = std::string(workspace), queue, once] {
            std::call_once(*once, [&] {
              std::lock_guard lock(mu_);
              if (auto it = spaces_.find(name); it != spaces_.end()) {
                it->second->subs.erase(queue);
              }
            });
          }};
}

// Picks where a read comes from. The ring is copied under the lock, so callers can walk it while
// new events arrive.
EventFeed::EventSourceResult EventFeed::eventSource(std::string_view workspace) {
  std::lock_guard lock(mu_);
  WorkspaceEvents& space = spaceLocked(workspace);
  if (space.persisted && !closed_) return {true, {}};
  return {false, space.recent};
}

base::Result<std::vector<Event>> EventFeed::EventsBefore(std::string_view workspace,
                                                         int64_t before_id,
                                                         const EventFilter& filter, int limit) {
  if (core_.closed()) return base::Error(kErrStoreClosed);
  // Needed before the query: SQLite takes a negative LIMIT as no limit.
  if (limit <= 0) return std::vector<Event>{};
  EventSourceResult src = eventSource(workspace);
  if (src.from_db) {
    std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
    return queryEvents(*db, workspace, before_id, filter, limit);
  }
  std::vector<Event> out;
  // Walks from the newest event back, to give the same order as the database. With IDs 5 to 9 in
  // the ring, before_id 8 and limit 2, the result is 7, 6.
  for (auto it = src.ring.rbegin(); it != src.ring.rend(); ++it) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    if (before_id != 0 && !(it->ID < before_id)) continue;
    if (!filter.matches(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

base::Result<std::vector<Event>> EventFeed::EventsAfter(std::string_view workspace,
                                                        int64_t after_id) {
  if (core_.closed()) return base::Error(kErrStoreClosed);
  EventSourceResult src = eventSource(workspace);
  std::vector<Event> out;
  if (src.from_db) {
    std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
    TRY(db->With([&](wsdb::Conn& conn) {
      // If more than kRecentEvents events follow after_id, the oldest of them are left out, not
      // the newest.
      return conn.Query(kQueryAfter, {after_id, static_cast<int64_t>(kRecentEvents)},
                        scanEvents(workspace, out));
    }));
    return out;
  }
  for (const Event& e : src.ring) {
    if (e.ID > after_id) out.push_back(e);
  }
  return out;
}

// ---- listening events ----

void EventFeed::listenStarted(std::string_view workspace, std::string_view agent,
                              std::string_view wake) {
  // An agent that comes back before its stop was announced has, for readers, never left. Its
  // waiting stop is removed, and neither the stop nor this start is reported.
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    // Its entry in due_stops_ stays until the sweep passes it, which then finds no match.
    if (auto it = stopped_.find(ListenerKey(workspace, agent)); it != stopped_.end()) {
      stopped_.erase(it);
      pending = true;
    }
  }
  if (pending) return;
  std::string summary(agent);
  summary += kIsListening;
  summary += wake;
  summary += kIsListeningEnd;
  // emit locks mu_ itself, so it can only be called once the block above has released it.
  emit(workspace, agent, kListeningKind, summary, "");
}

void EventFeed::listenStopped(std::vector<std::pair<std::string, std::string>> agents) {
  if (agents.empty()) return;
  // Made before the lock: a wake of many polls stops many agents at once.
  std::vector<std::string> keys;
  keys.reserve(agents.size());
  for (const auto& [workspace, agent] : agents) keys.push_back(ListenerKey(workspace, agent));
  std::lock_guard lock(mu_);
  const auto due =
      base::TimerQueue::Clock::now() +
      std::chrono::duration_cast<base::TimerQueue::Clock::duration>(listen_stop_delay_);
  for (size_t i = 0; i < agents.size(); ++i) {
    // The strings in agents can be moved out further down because the keys were built from them
    // beforehand.
    auto& entry = stopped_[std::move(keys[i])];
    // A second stop within the delay starts the wait again: the older due entry no longer
    // matches.
    entry.generation = ++stop_generation_;
    due_stops_.emplace(
        due, DueStop{std::move(agents[i].first), std::move(agents[i].second), entry.generation});
  }
  ArmStopSweepLocked();
}

// The caller must hold mu_. A single timer serves all waiting stops and is set for the earliest. A
// stop_sweep_ of 0 means no timer is set; one that fires no later than the first due stop is kept,
// and a later one is cancelled and replaced.
void EventFeed::ArmStopSweepLocked() {
  if (due_stops_.empty()) return;
  const auto first = due_stops_.begin()->first;
  if (stop_sweep_ != 0 && stop_sweep_at_ <= first) return;
  if (stop_sweep_ != 0) core_.timers().Cancel(stop_sweep_);
  stop_sweep_at_ = first;
  stop_sweep_ =
      core_.timers().After(first - base::TimerQueue::Clock::now(), [this] { SweepListenStops(); });
}

void EventFeed::SweepListenStops() {
  std::vector<DueStop> fired;
  {
    std::lock_guard lock(mu_);
    // This timer has fired. If its ID stayed, ArmStopSweepLocked would take it for a timer still
    // to come and set no new one for the remaining stops.
    stop_sweep_ = 0;
    const auto now = base::TimerQueue::Clock::now();
    // Includes stops due exactly now.
    auto end = due_stops_.upper_bound(now);
    for (auto it = due_stops_.begin(); it != end; ++it) {
      // If an agent stops as generation 5 and again as 6, the entry holds 6: the older due stop is
      // passed over and only the later one is reported.
      auto entry = stopped_.find(ListenerKey(it->second.workspace, it->second.agent));
      // A newer stop or a return of the agent replaced this one.
      if (entry == stopped_.end() || entry->second.generation != it->second.generation) continue;
      stopped_.erase(entry);
      fired.push_back(std::move(it->second));
    }
    due_stops_.erase(due_stops_.begin(), end);
    ArmStopSweepLocked();
  }
  for (const DueStop& stop : fired) {
    // The agent may be listening again by now, for example since mu_ was released, so the current
    // state is asked for just before the stop is announced.
    if (core_.waits().listening(stop.workspace, stop.agent).listening) continue;
    emit(stop.workspace, stop.agent, kListeningKind, stop.agent + std::string(kStoppedListening),
         "");
  }
}

}  // namespace palvero::store
