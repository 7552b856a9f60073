/*
 * Exercises opening, migrating, querying and closing a workspace database through real SQLite
 * files on disk. Each test starts with its own temporary directory and usually calls Open, which
 * creates the folder and file, configures the connection and applies pending migrations. Two tests
 * go through DB::OpenFile instead, to prepare a database before migrations run. Results are then
 * read back with SQL over the same handle, so checks cover stored state as well as return values.
 * The last two tests share one handle between threads.
 */
#include "wsdb/wsdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "testing/temp_dir.h"

namespace palvero::wsdb {
namespace {

namespace fs = std::filesystem;

class WsdbTest : public ::testing::Test {
 protected:
  // An empty root would turn the paths below into "/.convoq" at the top of the filesystem. A fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  std::string DBPath() const { return root_ + "/.convoq/workspace.db"; }

  // Returns the first column of the last row delivered, or an empty string if there are no rows.
  // EXPECT is used because gtest's ASSERT macros need a function returning void, so a failed query
  // is recorded and the caller carries on.
  static std::string One(DB& db, std::string_view sql) {
    std::string out;
    auto r = db.Query(sql, {}, [&](const Row& row) -> base::Result<> {
      out = row.Text(0);
      return base::Ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
  static std::vector<std::string> Column(DB& db, std::string_view sql) {
    std::vector<std::string> out;
    auto r = db.Query(sql, {}, [&](const Row& row) -> base::Result<> {
      out.push_back(row.Text(0));
      return base::Ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  testing::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // reads dir_.
  std::string root_ = dir_.path();
};

TEST_F(WsdbTest, OpenCreatesFolderFileAndEveryConnectionSetting) {
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(fs::is_directory(root_ + "/.convoq"));
  // The mask drops the group and other write bits, which depend on the umask. For example, 0775
  // becomes 0755 and passes, while 0700 fails.
  EXPECT_EQ(testing::TempDir::Mode(root_ + "/.convoq") & ~0022, 0755 & ~0022);
  EXPECT_TRUE(fs::is_regular_file(DBPath()));
  EXPECT_EQ((*db)->path(), DBPath());

  struct Case {
    const char* pragma;
    const char* want;
  } cases[] = {
      {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "1"},
      {"PRAGMA foreign_keys", "1"},
  };
  // Settings such as busy_timeout and foreign_keys belong to a connection and are not stored in
  // the file, so they must be read through the handle that Open returned.
  for (const Case& c : cases) EXPECT_EQ(One(**db, c.pragma), c.want) << c.pragma;
}

TEST_F(WsdbTest, MigrationsMakeTheSchemaAndRecordEachVersion) {
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Column(**db, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  for (const std::string& at : Column(**db, "SELECT applied_at FROM schema_migrations")) {
    auto t = base::ParseRFC3339(at);
    ASSERT_TRUE(t) << at;
    EXPECT_EQ(t->Nanosecond(), 0) << at;
    EXPECT_EQ(at.back(), 'Z') << at;
  }
  // The filters hide SQLite's own objects and the full-text index's shadow tables. The table
  // events_fts itself stays listed, because the second pattern needs at least one more character
  // after that name.
  EXPECT_EQ(Column(**db,
                   "SELECT name FROM sqlite_master WHERE type IN ('table','index','trigger') "
                   "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'events_fts_%' ORDER BY name"),
            (std::vector<std::string>{"events", "events_ad", "events_agent", "events_ai",
                                      "events_fts", "events_kind", "files", "files_expires",
                                      "schema_migrations", "settings"}));
  // Column defaults the store relies on when it leaves fields out.
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO events(id, time, agent, kind, summary) VALUES "
                  "(7, 't', 'a', 'note', 's')"));
  // In SQL, joining NULL to text gives NULL, so a bare "|" shows that both columns default to
  // empty strings and not to NULL.
  EXPECT_EQ(One(**db, "SELECT body || '|' || link FROM events WHERE id = 7"), "|");
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO files(path, case_key, owner, size, sha256, disk_size, disk_mtime_ns, "
      "created, modified) VALUES ('team/a', 'team/a', 'x', 1, 'h', 1, 1, 'c', 'm')"));
  EXPECT_EQ(One(**db, "SELECT readers || '|' || expires || '|' || uploaded_by FROM files"), "[]||");
}

TEST_F(WsdbTest, FullTextIndexFollowsInsertsAndDeletes) {
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO events(id, time, agent, kind, summary, body) VALUES "
                  "(1, 't', 'a', 'note', 'parser fixed', 'the tokenizer'), "
                  "(2, 't', 'a', 'note', 'other', 'nothing')"));
  // The star after the quoted string makes this a prefix search, so "token" finds "tokenizer" in
  // the body of row 1.
  const char* match =
      "SELECT rowid FROM events_fts WHERE events_fts MATCH '\"token\"*' ORDER BY rowid";
  EXPECT_EQ(Column(**db, match), (std::vector<std::string>{"1"}));
  ASSERT_TRUE((*db)->Exec("DELETE FROM events WHERE id = 1"));
  EXPECT_TRUE(Column(**db, match).empty());
}

TEST_F(WsdbTest, ReopenRunsNothingTwice) {
  { ASSERT_TRUE(Open(root_)); }
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM schema_migrations"), "2");
}

// The recorded version alone decides whether a migration runs; the tables actually present are not
// consulted.
TEST_F(WsdbTest, RecordedMigrationIsSkippedEvenWhenItsTablesWereDropped) {
  {
    auto db = Open(root_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP TABLE settings"));
  }
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"), "0");
}

TEST_F(WsdbTest, MissingLaterMigrationIsAppliedAtNextOpen) {
  {
    auto db = Open(root_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("DROP TABLE files; DROP TABLE settings; "
                    "DELETE FROM schema_migrations WHERE version = 2"));
  }
  auto db = Open(root_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('files','settings')"),
            "2");
  EXPECT_EQ(One(**db, "SELECT group_concat(version) FROM schema_migrations"), "1,2");
}

// Migration 1 creates a. Migration 2 creates b and then fails on a second a, so b is undone,
// version 2 goes unrecorded and migration 3 is never tried.
TEST_F(WsdbTest, FailedMigrationKeepsEarlierOnesAndStopsThere) {
  ASSERT_TRUE(fs::create_directory(root_ + "/.convoq"));
  auto db = DB::OpenFile(DBPath());
  ASSERT_TRUE(db) << db.error().message();
  const migration list[] = {
      {1, "CREATE TABLE a (x INTEGER);"},
      {2, "CREATE TABLE b (x INTEGER); CREATE TABLE a (y INTEGER);"},
      {3, "CREATE TABLE c (x INTEGER);"},
  };
  auto r = migrate(**db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "migration 2: table a already exists");
  // SQLite's extended result codes keep the primary code in the low byte, so the mask compares
  // only that part.
  EXPECT_EQ(SqliteCode(r.error()) & 0xff, SQLITE_ERROR);
  EXPECT_EQ(One(**db, "SELECT group_concat(version) FROM schema_migrations"), "1");
  // The failed script's first statement was rolled back with it.
  EXPECT_EQ(One(**db,
                "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table' AND "
                "name IN ('a','b','c')"),
            "a");
}

TEST_F(WsdbTest, OpenReportsMigrationFailureWithThePath) {
  ASSERT_TRUE(fs::create_directory(root_ + "/.convoq"));
  {
    auto db = DB::OpenFile(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE events (x INTEGER)"));
  }
  auto db = Open(root_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "migrate " + DBPath() + ": migration 1: table events already exists");
}

TEST_F(WsdbTest, OpenFailuresAreReturned) {
  // The folder cannot be made because a file has its name.
  dir_.Write(".convoq", "x");
  auto db = Open(root_);
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::IsErrno(db.error(), ENOTDIR)) << db.error().message();

  // A link in place of the database file is not followed.
  fs::remove(root_ + "/.convoq");
  ASSERT_TRUE(fs::create_directory(root_ + "/.convoq"));
  // The link's target exists, so the failure below can't be put down to a dangling link.
  dir_.Write("elsewhere.db", "");
  fs::create_symlink(root_ + "/elsewhere.db", DBPath());
  db = Open(root_);
  ASSERT_FALSE(db);
  // rfind with position 0 is a prefix test; the reason after the path is left unchecked.
  EXPECT_EQ(db.error().message().rfind("open " + DBPath() + ": ", 0), 0) << db.error().message();
}

TEST_F(WsdbTest, TransactionCommitsOrRollsBackAndCodesAreKept) {
  auto db = Open(root_);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Tx([](Conn& c) { return c.Exec("INSERT INTO settings VALUES ('a', '1')"); }));
  // The insert of b succeeds, then the duplicate key a fails. Returning that error from the
  // callback rolls back both, leaving only "a=1" from the first transaction.
  auto r = (*db)->Tx([](Conn& c) -> base::Result<> {
    TRY(c.Exec("INSERT INTO settings VALUES (?, ?)", {"b", "2"}));
    return c.Exec("INSERT INTO settings VALUES (?, ?)", {"a", "again"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(SqliteCode(r.error()), SQLITE_CONSTRAINT_PRIMARYKEY) << r.error().message();
  EXPECT_EQ(One(**db, "SELECT group_concat(key || '=' || value) FROM settings"), "a=1");

  auto bad = (*db)->Exec("INSERT INTO settings VALUES (?)", {"only-one"});
  ASSERT_FALSE(bad);
}

TEST_F(WsdbTest, CloseWaitsForTheUseInProgressAndRefusesLaterUse) {
  auto opened = Open(root_);
  ASSERT_TRUE(opened);
  std::shared_ptr<DB> db = *opened;

  // Holds back the closing thread until the user thread is inside With; otherwise Close could win
  // and the insert would be refused.
  std::latch inside(1);
  std::atomic<bool> closing{false};
  std::thread user([&] {
    auto r = db->With([&](Conn& c) -> base::Result<> {
      inside.count_down();
      while (!closing.load()) std::this_thread::yield();
      // Close has been asked for; the connection must still be usable here.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return c.Exec("INSERT INTO settings VALUES ('k', 'v')");
    });
    EXPECT_TRUE(r) << r.error().message();
  });
  inside.wait();
  std::thread closer([&] {
    closing.store(true);
    EXPECT_TRUE(db->Close());
  });
  user.join();
  closer.join();

  EXPECT_TRUE(db->closed());
  auto r = db->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
  EXPECT_EQ(r.error().message(), "database is closed");
  EXPECT_TRUE(db->Close());  // a second close does nothing

  // A closed handle stays closed, so the saved row is read through a fresh one.
  auto again = Open(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(One(**again, "SELECT value FROM settings WHERE key = 'k'"), "v");
}

TEST_F(WsdbTest, ManyThreadsShareOneHandle) {
  auto db = Open(root_);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each thread its own block of ids: thread 0 uses 1 to 50 and thread 7 uses 351 to
        // 400, so no insert hits a duplicate key.
        const int64_t id = int64_t{t} * kEach + i + 1;
        auto r = (*db)->Tx([&](Conn& c) {
          return c.Exec("INSERT INTO events(id, time, agent, kind, summary) VALUES (?, ?, ?, ?, ?)",
                        {id, "t", "a", "k", "s"});
        });
        EXPECT_TRUE(r) << r.error().message();
        int64_t n = 0;
        EXPECT_TRUE((*db)->Query("SELECT COUNT(*) FROM events", {}, [&](const Row& row) {
          n = row.Int(0);
          return base::Ok();
        }));
        // Other threads may have committed any number of rows by now, so only this thread's own
        // insert can be counted on.
        EXPECT_GE(n, 1);
      }
    });
  }
  // Joining first makes the total final: 8 threads times 50 inserts is 400.
  for (auto& th : threads) th.join();
  EXPECT_EQ(One(**db, "SELECT COUNT(*) FROM events"), std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace palvero::wsdb
