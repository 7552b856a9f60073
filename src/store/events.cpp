// The workspace databases and the event feed of the store.

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "store/store.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWarnPersistence = "event persistence unavailable workspace=%s error=%v";
constexpr std::string_view kWarnHistory = "event history not loaded workspace=%s error=%v";
constexpr std::string_view kWarnQueueFull = "event queue full, writing directly workspace=%s";
constexpr std::string_view kWarnDirectWrite = "event not persisted workspace=%s id=%d error=%v";
constexpr std::string_view kWarnBatchWrite = "events not persisted workspace=%s count=%d error=%v";
constexpr std::string_view kErrorRecording = "event not recorded workspace=%s kind=%s error=%s";

// Far enough for any reader, near enough that the clock arithmetic cannot overflow.
constexpr base::Duration kLongestPop = std::chrono::hours(24 * 365);

constexpr std::string_view kSelectMaxID = "SELECT MAX(id) FROM events";
constexpr std::string_view kInsertEvent =
    "INSERT INTO events(id, time, agent, kind, summary, body, link) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kQueryBase =
    "SELECT e.id, e.time, e.agent, e.kind, e.summary, e.body, e.link FROM events e";
// The newest events above an ID, oldest first: a replay is bounded like the ring.
constexpr std::string_view kQueryAfter =
    "SELECT id, time, agent, kind, summary, body, link FROM (SELECT id, time, agent, kind, "
    "summary, body, link FROM events WHERE id > ? ORDER BY id DESC LIMIT ?) ORDER BY id";

std::string_view defaultLink(std::string_view kind) {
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
std::vector<std::string_view> splitWords(std::string_view text) {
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

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    pos += d.size;
  }
  return out;
}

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

wsdb::RowFn scanEvents(std::string_view workspace, std::vector<Event>& out) {
  return [workspace, &out](const wsdb::Row& row) -> base::Result<> {
    Event e;
    e.ID = row.Int(0);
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
                                             int64_t beforeID, const EventFilter& filter,
                                             int limit) {
  std::string sql(kQueryBase);
  std::vector<std::string> conditions;
  std::vector<wsdb::Arg> args;
  const std::string fts = ftsQuery(filter.Query);
  if (!fts.empty()) {
    sql += " JOIN events_fts ON events_fts.rowid = e.id";
    conditions.push_back("events_fts MATCH ?");
    args.emplace_back(fts);
  }
  if (beforeID > 0) {
    conditions.push_back("e.id < ?");
    args.emplace_back(beforeID);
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
  args.emplace_back(limit);

  std::vector<Event> out;
  TRY(db.With([&](wsdb::Conn& conn) { return conn.Query(sql, args, scanEvents(workspace, out)); }));
  return out;
}

}  // namespace

// ---- shared helpers ----

std::string firstLine(std::string_view text) {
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

std::string ftsQuery(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view word : splitWords(text)) {
    terms.push_back("\"" + base::ReplaceAll(word, "\"", "\"\"") + "\"*");
  }
  return base::Join(terms, " ");
}

bool EventFilter::matches(const Event& e) const {
  if (!Kind.empty() && e.Kind != Kind) return false;
  if (!Agent.empty() && e.Agent != Agent) return false;
  const std::string query = lowerText(Query);
  const std::vector<std::string_view> words = splitWords(query);
  if (words.empty()) return true;
  const std::string text = lowerText(e.Summary + " " + e.Body);
  return std::all_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// ---- EventQueue ----

bool EventQueue::TryPush(const Event& e) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(e);
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Pop(std::stop_token stop, base::Duration timeout) {
  std::unique_lock lock(mu_);
  const base::Duration bound = std::clamp(timeout, base::Duration::zero(), kLongestPop);
  cv_.wait_for(lock, stop, bound, [&] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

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

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void EventQueue::SetOnReady(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

void EventQueue::signalReady() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_ready_;
  }
  if (fn) (*fn)();
}

// ---- databases ----

base::Result<std::shared_ptr<wsdb::DB>> Store::workspaceDB(std::string_view workspace) {
  const std::string root = TRY(workspaceRoot(workspace));
  std::lock_guard lock(dbs_.mu);
  if (dbs_.closed) return base::Error(errStoreClosed);
  if (auto it = dbs_.open.find(workspace); it != dbs_.open.end()) return it->second;
  std::shared_ptr<wsdb::DB> db = TRY(wsdb::Open(root));
  dbs_.open.emplace(std::string(workspace), db);
  return db;
}

base::Result<> Store::closeDBs() {
  std::lock_guard lock(dbs_.mu);
  dbs_.closed = true;
  std::optional<base::Error> first;
  for (auto& [name, db] : dbs_.open) {
    if (auto r = db->Close(&errStoreClosed); !r && !first) first = r.error();
  }
  dbs_.open.clear();
  if (first) return *first;
  return base::Ok();
}

// ---- the feed ----

void Store::EnablePersistence() {
  std::lock_guard lock(events_.mu);
  events_.persist = true;
}

base::Result<> Store::Close() {
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(events_.mu);
    if (events_.closed) return base::Ok();
    events_.closed = true;
    closed_.store(true);
    for (auto& [name, space] : events_.spaces) {
      if (space->writes) space->writes->Close();
    }
    writers.swap(events_.writers);
  }
  for (std::thread& t : writers) t.join();
  {
    std::lock_guard lock(events_.mu);
    for (auto& [name, space] : events_.spaces) space->db.reset();
  }
  return closeDBs();
}

workspaceEvents& Store::spaceLocked(std::string_view workspace) {
  if (auto it = events_.spaces.find(workspace); it != events_.spaces.end()) return *it->second;
  workspaceEvents& space =
      *events_.spaces.emplace(std::string(workspace), std::make_unique<workspaceEvents>())
           .first->second;
  if (!events_.persist || events_.closed) return space;

  auto db = workspaceDB(workspace);
  if (!db) {
    if (!base::Is(db.error(), ErrWorkspaceNotFound)) {
      logging::L_warn(kWarnPersistence, workspace, db.error());
    }
    return space;
  }
  int64_t max_id = 0;
  auto r = (*db)->Query(kSelectMaxID, {}, [&](const wsdb::Row& row) -> base::Result<> {
    max_id = row.IsNull(0) ? 0 : row.Int(0);
    return base::Ok();
  });
  if (!r) {
    logging::L_warn(kWarnPersistence, workspace, r.error());
    return space;
  }
  space.db = *db;
  space.nextID = max_id + 1;
  auto history = queryEvents(**db, workspace, 0, {}, static_cast<int>(kRecentEvents));
  if (!history) {
    logging::L_warn(kWarnHistory, workspace, history.error());
  } else {
    space.recent.assign(history->rbegin(), history->rend());
  }
  startWriterLocked(workspace, space);
  return space;
}

void Store::startWriterLocked(std::string_view workspace, workspaceEvents& space) {
  space.writes = std::make_shared<EventQueue>(kWriterQueue);
  events_.writers.emplace_back(&Store::writeEvents, this, std::string(workspace), space.db,
                               space.writes);
}

void Store::writeEvents(std::string workspace, std::shared_ptr<wsdb::DB> db,
                        std::shared_ptr<EventQueue> queue) {
  std::vector<Event> batch;
  while (queue->PopBatch(batch, kWriterBatch)) {
    if (auto r = insertEvents(*db, batch); !r) {
      logging::L_warn(kWarnBatchWrite, workspace, batch.size(), r.error());
    }
    batch.clear();
  }
}

void Store::emit(std::string_view workspace, std::string_view agent, std::string_view kind,
                 std::string_view summary, std::string_view body) {
  emitLinked(workspace, agent, kind, summary, body, defaultLink(kind));
}

void Store::emitLinked(std::string_view workspace, std::string_view agent, std::string_view kind,
                       std::string_view summary, std::string_view body, std::string_view link) {
  std::vector<std::shared_ptr<EventQueue>> ready;
  try {
    std::lock_guard lock(events_.mu);
    workspaceEvents& space = spaceLocked(workspace);
    Event e;
    e.ID = space.nextID++;
    e.Time = now_();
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
      if (q->TryPush(e)) ready.push_back(q);
    }
    if (space.writes && !events_.closed && !space.writes->TryPush(e)) {
      logging::L_warn(kWarnQueueFull, workspace);
      if (auto r = insertEvents(*space.db, std::span<const Event>(&e, 1)); !r) {
        logging::L_warn(kWarnDirectWrite, workspace, e.ID, r.error());
      }
    }
  } catch (const std::exception& ex) {
    logging::L_error(kErrorRecording, workspace, kind, ex.what());
  }
  for (const auto& q : ready) q->signalReady();
}

EventSubscription Store::SubscribeEvents(std::string_view workspace) {
  auto queue = std::make_shared<EventQueue>(kSubscriberQueue);
  {
    std::lock_guard lock(events_.mu);
    spaceLocked(workspace).subs.insert(queue);
  }
  auto once = std::make_shared<std::once_flag>();
  return {queue, [this, name = std::string(workspace), queue, once] {
            std::call_once(*once, [&] {
              std::lock_guard lock(events_.mu);
              if (auto it = events_.spaces.find(name); it != events_.spaces.end()) {
                it->second->subs.erase(queue);
              }
            });
          }};
}

Store::eventSourceResult Store::eventSource(std::string_view workspace) {
  std::lock_guard lock(events_.mu);
  workspaceEvents& space = spaceLocked(workspace);
  if (space.db && !events_.closed) return {space.db, {}};
  return {nullptr, space.recent};
}

base::Result<std::vector<Event>> Store::EventsBefore(std::string_view workspace, int64_t beforeID,
                                                     const EventFilter& filter, int limit) {
  if (closed_.load()) return base::Error(errStoreClosed);
  if (limit <= 0) return std::vector<Event>{};
  eventSourceResult src = eventSource(workspace);
  if (src.db) return queryEvents(*src.db, workspace, beforeID, filter, limit);
  std::vector<Event> out;
  for (auto it = src.ring.rbegin(); it != src.ring.rend(); ++it) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    if (beforeID != 0 && !(it->ID < beforeID)) continue;
    if (!filter.matches(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

base::Result<std::vector<Event>> Store::EventsAfter(std::string_view workspace, int64_t afterID) {
  if (closed_.load()) return base::Error(errStoreClosed);
  eventSourceResult src = eventSource(workspace);
  std::vector<Event> out;
  if (src.db) {
    TRY(src.db->With([&](wsdb::Conn& conn) {
      return conn.Query(kQueryAfter, {afterID, static_cast<int64_t>(kRecentEvents)},
                        scanEvents(workspace, out));
    }));
    return out;
  }
  for (const Event& e : src.ring) {
    if (e.ID > afterID) out.push_back(e);
  }
  return out;
}

}  // namespace palvero::store
