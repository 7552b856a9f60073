#include "wsdb/wsdb.h"

#include <sqlite3.h>

#include "base/path.h"
#include "base/time.h"
#include "os/file.h"

namespace palvero::wsdb {
namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  agent TEXT NOT NULL,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT ''
);
CREATE INDEX events_agent ON events(agent, id);
CREATE INDEX events_kind ON events(kind, id);
CREATE VIRTUAL TABLE events_fts USING fts5(summary, body, content='events', content_rowid='id');
CREATE TRIGGER events_ai AFTER INSERT ON events BEGIN
  INSERT INTO events_fts(rowid, summary, body) VALUES (new.id, new.summary, new.body);
END;
CREATE TRIGGER events_ad AFTER DELETE ON events BEGIN
  INSERT INTO events_fts(events_fts, rowid, summary, body) VALUES ('delete', old.id, old.summary, old.body);
END;
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE files (
  path TEXT PRIMARY KEY,
  case_key TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  readers TEXT NOT NULL DEFAULT '[]',
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  disk_size INTEGER NOT NULL,
  disk_mtime_ns INTEGER NOT NULL,
  created TEXT NOT NULL,
  modified TEXT NOT NULL,
  expires TEXT NOT NULL DEFAULT '',
  uploaded_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX files_expires ON files(expires) WHERE expires <> '';
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}};

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
    "applied_at TEXT NOT NULL)";
constexpr std::string_view kCountApplied =
    "SELECT COUNT(*) FROM schema_migrations WHERE version = ?";
constexpr std::string_view kRecordApplied =
    "INSERT INTO schema_migrations(version, applied_at) VALUES (?, ?)";

// Applied to every connection, in this order.
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = 1",
};

base::Error SqliteFailure(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error(msg ? msg : "sqlite failure").WithDetail(std::make_shared<SqliteError>(code));
}

base::Error SqliteCodeFailure(int rc) {
  return base::Error(sqlite3_errstr(rc)).WithDetail(std::make_shared<SqliteError>(rc));
}

}  // namespace

int SqliteCode(const base::Error& err) {
  const auto* d = base::As<SqliteError>(err);
  return d ? d->code : 0;
}

// Row

int Row::columns() const {
  return sqlite3_column_count(stmt_);
}
bool Row::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Row::Int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Row::Double(int col) const {
  return sqlite3_column_double(stmt_, col);
}
std::string Row::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return "";
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Stmt

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

base::Result<> Stmt::Bind(Args args) {
  if (stmt_ == nullptr) return base::Error("sql: statement is not prepared");
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int want = sqlite3_bind_parameter_count(stmt_);
  if (want != static_cast<int>(args.size())) {
    return base::Errorf("sql: expected %d arguments, got %d", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const Arg& a = args[i];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt_, idx);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt_, idx, a.i());
        break;
      case Arg::Kind::kDouble:
        rc = sqlite3_bind_double(stmt_, idx, a.d());
        break;
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(stmt_, idx, a.s().data(), a.s().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return SqliteFailure(db_, rc);
  }
  return base::Ok();
}

base::Result<> Stmt::Exec(Args args) {
  TRY(Bind(args));
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      base::Error err = SqliteFailure(db_, rc);
      sqlite3_reset(stmt_);
      return err;
    }
  }
  sqlite3_reset(stmt_);
  return base::Ok();
}

base::Result<> Stmt::Query(Args args, const RowFn& fn) {
  TRY(Bind(args));
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      base::Error err = SqliteFailure(db_, rc);
      sqlite3_reset(stmt_);
      return err;
    }
    if (auto r = fn(Row(stmt_)); !r) {
      sqlite3_reset(stmt_);
      return r;
    }
  }
  sqlite3_reset(stmt_);
  return base::Ok();
}

// Conn

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return SqliteFailure(db_, rc);
  }
  if (stmt == nullptr) return base::Error("sql: empty statement");
  return Stmt(db_, stmt);
}

base::Result<> Conn::Exec(std::string_view sql, Args args) {
  if (args.empty()) {
    std::string script(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return base::Error(text).WithDetail(
          std::make_shared<SqliteError>(sqlite3_extended_errcode(db_)));
    }
    return base::Ok();
  }
  Stmt stmt = TRY(Prepare(sql));
  return stmt.Exec(args);
}

base::Result<int64_t> Conn::ExecChanges(std::string_view sql, std::initializer_list<Arg> args) {
  Stmt stmt = TRY(Prepare(sql));
  TRY(stmt.Exec(Args(args.begin(), args.size())));
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

base::Result<> Conn::Query(std::string_view sql, Args args, const RowFn& fn) {
  Stmt stmt = TRY(Prepare(sql));
  return stmt.Query(args, fn);
}

int64_t Conn::LastInsertRowID() const {
  return sqlite3_last_insert_rowid(db_);
}

// DB

DB::~DB() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// Once per process, before SQLite starts: without it every connection sets aside room for
// 20 pages at its first query (about 80 KB), which a server with a hundred workspaces pays a
// hundred times while most of them sit idle. Pages are then taken as they are needed. The
// call only fails when SQLite already started, and then nothing is changed.
void ConfigureSqliteOnce() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  (void)configured;
}

}  // namespace

base::Result<std::shared_ptr<DB>> DB::OpenFile(const std::string& path) {
  ConfigureSqliteOnce();
  sqlite3* raw = nullptr;
  // The database lies in a folder the store made; a link in its place is refused.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error cause = SqliteFailure(raw, rc);
    if (raw) sqlite3_close_v2(raw);
    return base::Errorf("open %s: %w", path, cause);
  }
  std::shared_ptr<DB> db(new DB(path, raw));
  Conn conn(raw);
  for (std::string_view pragma : kConnectionSettings) {
    if (auto r = conn.Exec(pragma); !r) {
      sqlite3_close_v2(raw);
      db->db_ = nullptr;
      return base::Errorf("open %s: %w", path, r.error());
    }
  }
  return db;
}

base::Result<> DB::With(const std::function<base::Result<>(Conn&)>& fn) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) {
    if (closed_reason_ == nullptr) return base::Error(kErrClosed);
    return base::Error::Wrap(
               std::string(closed_reason_->text()) + ": " + std::string(kErrClosed.text()),
               base::Error(kErrClosed))
        .WithSentinel(*closed_reason_);
  }
  Conn conn(db_);
  return fn(conn);
}

base::Result<> DB::Tx(const std::function<base::Result<>(Conn&)>& fn) {
  return With([&](Conn& conn) -> base::Result<> {
    TRY(conn.Exec("BEGIN IMMEDIATE"));
    auto r = fn(conn);
    if (!r) {
      (void)conn.Exec("ROLLBACK");
      return r;
    }
    if (auto c = conn.Exec("COMMIT"); !c) {
      // A failed COMMIT may leave the transaction open; end it so the connection stays usable.
      if (!sqlite3_get_autocommit(conn.raw())) (void)conn.Exec("ROLLBACK");
      return c;
    }
    return base::Ok();
  });
}

base::Result<> DB::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  return With([&](Conn& c) { return c.Exec(sql, args); });
}

base::Result<> DB::Query(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn) {
  return With([&](Conn& c) { return c.Query(sql, args, fn); });
}

base::Result<> DB::Close(const base::Sentinel* reason) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  closed_reason_ = reason;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Statements left open by a caller; the handle is closed once they are finalised.
    base::Error err = SqliteCodeFailure(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

bool DB::closed() const {
  std::lock_guard lock(mu_);
  return db_ == nullptr;
}

// Open and migrations

std::span<const migration> Migrations() {
  return kMigrations;
}

base::Result<std::shared_ptr<DB>> Open(const std::string& root) {
  const std::string dir = base::JoinPath(root, kDirName);
  TRY(os::MkdirAll(dir, 0755));
  const std::string path = base::JoinPath(dir, kFileName);
  std::shared_ptr<DB> db = TRY(DB::OpenFile(path));
  if (auto r = migrate(*db, Migrations()); !r) {
    (void)db->Close();
    return base::Errorf("migrate %s: %w", path, r.error());
  }
  // The pages the migrations touched stay cached for the life of the connection otherwise,
  // and a server keeps the database of every workspace it has seen open.
  (void)db->With([](Conn& conn) -> base::Result<> {
    sqlite3_db_release_memory(conn.raw());
    return base::Ok();
  });
  return db;
}

base::Result<> migrate(DB& db, std::span<const migration> migrations) {
  return db.With([&](Conn& conn) -> base::Result<> {
    TRY(conn.Exec(kCreateBookkeeping));
    for (const migration& m : migrations) {
      int64_t count = 0;
      TRY(conn.Query(kCountApplied, {m.version}, [&](const Row& row) -> base::Result<> {
        count = row.Int(0);
        return base::Ok();
      }));
      if (count > 0) continue;

      TRY(conn.Exec("BEGIN IMMEDIATE"));
      if (auto r = conn.Exec(m.sql); !r) {
        (void)conn.Exec("ROLLBACK");
        return base::Errorf("migration %d: %w", m.version, r.error());
      }
      const std::string applied_at = base::FormatRFC3339(base::Time::Now().UTC());
      if (auto r = conn.Exec(kRecordApplied, {m.version, applied_at}); !r) {
        (void)conn.Exec("ROLLBACK");
        return r;
      }
      if (auto r = conn.Exec("COMMIT"); !r) {
        if (!sqlite3_get_autocommit(conn.raw())) (void)conn.Exec("ROLLBACK");
        return r;
      }
    }
    return base::Ok();
  });
}

}  // namespace palvero::wsdb
