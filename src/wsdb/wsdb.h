#pragma once

// The per-workspace SQLite database: ".convoq/workspace.db" in a workspace folder, with the
// event history and its full-text index, the shared-file rows and the settings.
//
// A DB is one connection used by many threads: every use takes the handle's own lock, so a
// statement, a query with its row loop or a whole transaction runs alone on the connection.
// Close waits for the use in progress and refuses every later use with kErrClosed, so a
// handle shared through std::shared_ptr stays safe while the store shuts down.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace palvero::wsdb {

// Every use of a handle after Close.
inline constexpr base::Sentinel kErrClosed{"database is closed"};
// The earlier name of kErrClosed, the same sentinel, until the tests that still use it move.
inline constexpr const base::Sentinel& ErrClosed = kErrClosed;

// The settings every connection gets, in this order.
inline constexpr int kBusyTimeoutMillis = 5000;
inline constexpr std::string_view kDirName = ".convoq";
inline constexpr std::string_view kFileName = "workspace.db";

// One SQLite failure: the error text is SQLite's message; the detail keeps its extended code
// so callers can tell a constraint violation from a broken file.
struct SqliteError : base::ErrorDetail {
  explicit SqliteError(int c) : code(c) {}
  int code;
};
// The extended result code of a SQLite failure in err's chain, or 0.
int SqliteCode(const base::Error& err);

// A value bound to a "?" parameter. Text is copied by SQLite when bound.
class Arg {
 public:
  enum class Kind { kNull, kInt, kDouble, kText };
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}                 // NOLINT
  Arg(int v) : kind_(Kind::kInt), i_(v) {}                    // NOLINT
  Arg(int64_t v) : kind_(Kind::kInt), i_(v) {}                // NOLINT
  Arg(double v) : kind_(Kind::kDouble), d_(v) {}              // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}      // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), s_(v) {}    // NOLINT
  Arg(const char* v) : kind_(Kind::kText), s_(v ? v : "") {}  // NOLINT
  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};
using Args = std::span<const Arg>;

// The current row of a query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  sqlite3_stmt* stmt_;
};
// Called once per row; an error ends the query and is returned by it.
using RowFn = std::function<base::Result<>(const Row&)>;

// A prepared statement of one connection; finalised when destroyed. Use it only while the
// connection it came from is held (inside DB::With or DB::Tx).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Resets, binds and runs the statement to its end, ignoring any rows.
  base::Result<> Exec(Args args);
  base::Result<> Exec(std::initializer_list<Arg> args = {}) {
    return Exec(Args(args.begin(), args.size()));
  }
  // Resets, binds and calls fn for every row.
  base::Result<> Query(Args args, const RowFn& fn);
  base::Result<> Query(std::initializer_list<Arg> args, const RowFn& fn) {
    return Query(Args(args.begin(), args.size()), fn);
  }

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Result<> Bind(Args args);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The connection while it is held by one user.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  // A script of statements without parameters (args empty), or one statement with them.
  base::Result<> Exec(std::string_view sql, Args args = {});
  base::Result<> Exec(std::string_view sql, std::initializer_list<Arg> args) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  // The number of rows the statement changed.
  base::Result<int64_t> ExecChanges(std::string_view sql, std::initializer_list<Arg> args);
  // One statement; fn is called for every row.
  base::Result<> Query(std::string_view sql, Args args, const RowFn& fn);
  base::Result<> Query(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn) {
    return Query(sql, Args(args.begin(), args.size()), fn);
  }
  base::Result<Stmt> Prepare(std::string_view sql);
  int64_t LastInsertRowID() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The database file's path.
  const std::string& path() const { return path_; }

  // Runs fn with the connection held by this thread alone.
  base::Result<> With(const std::function<base::Result<>(Conn&)>& fn);
  // Runs fn inside a transaction ("BEGIN IMMEDIATE"): committed when fn succeeds, rolled back
  // when it fails (its error is returned).
  base::Result<> Tx(const std::function<base::Result<>(Conn&)>& fn);
  // One statement or script, and one query, each under With.
  base::Result<> Exec(std::string_view sql, std::initializer_list<Arg> args = {});
  base::Result<> Query(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn);

  // Waits for the use in progress, closes the connection and refuses every later use with
  // kErrClosed; with a reason, later uses fail with that sentinel too ("<reason>: database is
  // closed"), so an owner that shuts down can name why. A second call does nothing and
  // succeeds.
  base::Result<> Close(const base::Sentinel* reason = nullptr);
  bool closed() const;

  // Opens the file with the connection settings applied; no migration. For Open and tests.
  static base::Result<std::shared_ptr<DB>> OpenFile(const std::string& path);

 private:
  DB(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  std::string path_;
  mutable std::mutex mu_;
  sqlite3* db_;  // null once closed; guarded by mu_
  const base::Sentinel* closed_reason_ = nullptr;
};

// One numbered schema change: a script applied in one execution, inside a transaction with
// its bookkeeping row.
struct migration {
  int version;
  std::string_view sql;
};

// The schema's migrations, in the order they are applied.
std::span<const migration> Migrations();

// Opens or creates root/.convoq/workspace.db (the folder with mode 0755), applies the
// connection settings and the pending migrations. A failed migration closes the database and
// gives "migrate <path>: <cause>".
base::Result<std::shared_ptr<DB>> Open(const std::string& root);

// Applies each migration of the list that "schema_migrations" does not record yet; the first
// failure ends it, earlier ones stay applied.
base::Result<> migrate(DB& db, std::span<const migration> migrations = Migrations());

}  // namespace palvero::wsdb
