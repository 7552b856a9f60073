/*
 * Exercises the text helpers and the filter directly, and the feed through the store its fixture
 * provides. Events go mostly into workspace "ws" and are read back through the feed's own reads,
 * through test access to its ring and writer queue, or through a separate database connection.
 * Stored events are written by a background thread, so the tests close the store or poll before
 * they expect rows in the table. Persistence is switched on before the first emit, because it
 * applies only to feed states made afterwards. Where timing matters, a helper thread holds the
 * database connection so that the writer stalls at a known point.
 */
#include "store/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "wsdb/wsdb.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Trimming covers Unicode spaces such as U+00A0 and U+2003 as well as the carriage return of a
// CRLF line end. Lines holding nothing but white space are skipped, so the second case yields an
// empty string rather than a blank line.
TEST(EventText, FirstLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"  one  \ntwo", "one"},
      {"\n\n  second line \r\nthird", "second line"},
      {"\u00a0\u2003word\u2003", "word"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

// Quoting makes words such as OR, or an open parenthesis, plain text to the full-text engine. For
// say"hi" each inner quote is doubled to say""hi"", then the term gets its outer quotes and the
// star for a prefix match.
TEST(EventText, FtsQueryQuotesEachWordAsAPrefix) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\u2003 ", ""},
      {"parser error", "\"parser\"* \"error\"*"},
      {"  one\n\ttwo  ", "\"one\"* \"two\"*"},
      {"say\"hi\"", "\"say\"\"hi\"\"\"*"},
      {"OR NEAR(", "\"OR\"* \"NEAR(\"*"},
  };
  for (const Case& c : cases) EXPECT_EQ(ftsQuery(c.in), c.want) << c.in;
}

// Kind and agent compare exactly, case included, while the query ignores case and word order. The
// words may lie in different fields: "parser errors" takes its first word from the summary and its
// second from the body. A query of blanks holds no words and therefore sets no condition.
TEST(EventText, MemoryFilter) {
  Event e;
  e.Kind = "note";
  e.Agent = "builder";
  e.Summary = "builder noted: Parser";
  e.Body = "The ERRORS are gone \u00c9T\u00c9";
  struct Case {
    EventFilter filter;
    bool want;
  } cases[] = {
      {{}, true},
      {{"note", "", ""}, true},
      {{"notes", "", ""}, false},
      {{"", "builder", ""}, true},
      {{"", "Builder", ""}, false},
      {{"", "", "parser errors"}, true},
      {{"", "", "arser rror"}, true},  // inside words, in memory
      {{"", "", "ERRORS parser"}, true},
      {{"", "", "\u00e9t\u00e9"}, true},  // Unicode lower case
      {{"", "", "noted: parser"}, true},
      {{"", "", "parser missing"}, false},
      {{"", "", "   "}, true},
      {{"note", "reviewer", "parser"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.matches(e), c.want)
        << c.filter.Kind << "|" << c.filter.Agent << "|" << c.filter.Query;
  }
}

class FeedTest : public StoreFixture {
 protected:
  // The summaries count from 0 but event numbers from 1, so in a fresh workspace "event 0" has ID
  // 1.
  void Emit(int n, std::string_view kind = "note") {
    for (int i = 0; i < n; ++i) {
      store_->events().emit("ws", "builder", kind, "event " + std::to_string(i), "body");
    }
  }
  std::vector<Event> After(int64_t id) {
    auto r = store_->events().EventsAfter("ws", id);
    EXPECT_TRUE(r) << r.error().message();
    // A failed read has already been reported by the expectation; the empty vector lets the caller
    // go on without touching a result that holds no value.
    return r ? *r : std::vector<Event>{};
  }
  std::vector<Event> Before(int64_t id, EventFilter filter, int limit) {
    auto r = store_->events().EventsBefore("ws", id, filter, limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Event>{};
  }
  static std::vector<int64_t> IDs(const std::vector<Event>& events) {
    std::vector<int64_t> ids;
    for (const Event& e : events) ids.push_back(e.ID);
    return ids;
  }
  // Hands out the store's own shared connection, the one the writer needs too, so holding it or
  // dropping a table through it affects the feed. Null on failure, which callers that keep the
  // handle assert against.
  std::shared_ptr<wsdb::DB> DB() {
    auto db = store_->workspaceDB("ws");
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }
  // The stored IDs, read with a connection of our own.
  std::vector<int64_t> StoredIDs() {
    // A separate connection keeps this usable after the store has closed its own, and shows what
    // really reached the database rather than what the feed holds in memory.
    auto db = wsdb::Open(Root());
    EXPECT_TRUE(db) << db.error().message();
    std::vector<int64_t> ids;
    if (!db) return ids;
    EXPECT_TRUE((*db)->Query("SELECT id FROM events ORDER BY id", {}, [&](const wsdb::Row& r) {
      ids.push_back(r.Int(0));
      return base::Ok();
    }));
    return ids;
  }
  // Both ends are included: Range(1, 3) gives 1, 2, 3. A start above the end gives an empty list.
  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> ids;
    for (int64_t i = from; i <= to; ++i) ids.push_back(i);
    return ids;
  }
};

TEST_F(FeedTest, MemoryOnlyEventsAreNumberedCleanedAndLinked) {
  store_->events().emit("ws", "builder", "note", "first line\n\tsecond  line\r\n", "the body");
  // 200 characters against the limit of 160 shows that a summary is cut without any mark being
  // added, as the exact comparison below requires.
  store_->events().emit("ws", "builder", "note", std::string(200, 'x'), "");
  struct Case {
    std::string kind;
    std::string link;
  } links[] = {
      {"file", "view:files"},   {"join", "view:roster"},
      {"leave", "view:roster"}, {"activity", "view:roster"},
      {"tool", "view:roster"},  {"listening", "view:roster"},
      {"tasks", "view:tasks"},  {"settings", "view:settings"},
      {"message", ""},          {"note", ""},
  };
  for (const Case& c : links) store_->events().emit("ws", "a", c.kind, "s", "");
  store_->events().emitLinked("ws", "a", "note", "s", "", "notes/X.md");

  std::vector<Event> events = After(0);
  // Two events came before the table, one for each of its ten rows, and one with an explicit link:
  // 13 in all, numbered 1 to 13 without a gap.
  ASSERT_EQ(events.size(), 2u + std::size(links) + 1);
  EXPECT_EQ(IDs(events), Range(1, static_cast<int64_t>(events.size())));
  EXPECT_EQ(events[0].Summary, "first line second line");
  EXPECT_EQ(events[0].Body, "the body");
  EXPECT_EQ(events[0].Workspace, "ws");
  EXPECT_EQ(events[1].Summary, std::string(160, 'x'));
  for (size_t i = 0; i < std::size(links); ++i) {
    // The two earlier events shift the index, so row 0 of the table is checked against events[2],
    // which has ID 3.
    EXPECT_EQ(events[i + 2].Link, links[i].link) << links[i].kind;
  }
  EXPECT_EQ(events.back().Link, "notes/X.md");
  // Nothing reaches a database while persistence is off.
  EXPECT_FALSE(fs::exists(Root() + "/.convoq"));

  // Another workspace counts on its own.
  store_->events().emit("other", "a", "note", "s", "");
  EXPECT_EQ(store_->events().EventsAfter("other", 0)->front().ID, 1);
}

TEST_F(FeedTest, EventTextsAreKeptValidUTF8) {
  // Each text is broken in its own way: a byte that never occurs in UTF-8, a two-byte sequence cut
  // after its lead byte, a run of two bad bytes, and a lone continuation byte.
  store_->events().emitLinked("ws", "bad\xff", "note", "sum\xc3", "body \xff\xfe end", "l\x80");
  Event e = After(0).at(0);
  for (const std::string* s : {&e.Agent, &e.Summary, &e.Body, &e.Link}) {
    EXPECT_TRUE(base::ValidUTF8(*s)) << base::Quote(*s);
  }
  // The run of two bad bytes becomes a single replacement character, not one for each byte.
  EXPECT_EQ(e.Body, "body \uFFFD end");
}

TEST_F(FeedTest, RingKeepsTheNewestThousand) {
  // One event more than the ring holds, so exactly the oldest, ID 1, is pushed out.
  Emit(1001);
  std::vector<Event> after = After(0);
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_EQ(after.front().ID, 2);
  EXPECT_EQ(after.back().ID, 1001);
  // The bound is exclusive: after 998 comes 999 first.
  EXPECT_EQ(IDs(After(998)), (std::vector<int64_t>{999, 1000, 1001}));

  struct Case {
    int64_t before;
    int limit;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 1, {1001}},
      {0, 3, {1001, 1000, 999}},
      {500, 3, {499, 498, 497}},
      {3, 10, {2}},  // the first event left the ring
      {-1, 10, {}},  // no event of the ring is below a negative bound
      {0, 0, {}},
      {0, -5, {}},
  };
  for (const Case& c : cases) {
    // The bound is exclusive here too: 500 with a limit of 3 gives 499, 498, 497. A bound of 0
    // means none and starts at the newest, while a limit of 0 or less selects nothing.
    EXPECT_EQ(IDs(Before(c.before, {}, c.limit)), c.want) << c.before << " " << c.limit;
  }
  EXPECT_TRUE(Before(0, {}, 1).size() == 1);
  EXPECT_TRUE(store_->events().EventsBefore("empty", 0, {}, 1)->empty());
}

TEST_F(FeedTest, MemoryFilterSelectsFromTheRing) {
  store_->events().emit("ws", "builder", "note", "builder noted: the parser", "handles errors");
  store_->events().emit("ws", "reviewer", "rule", "reviewer updated rules/core.md", "");
  store_->events().emit("ws", "builder", "memory", "builder added a memory: error codes", "");
  // Event 3 also contains "rror" but not "arser", and every word must match, so only event 1 is
  // left.
  EXPECT_EQ(IDs(Before(0, {"", "", "arser rror"}, 10)), (std::vector<int64_t>{1}));
  EXPECT_EQ(IDs(Before(0, {"", "builder", ""}, 10)), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(IDs(Before(0, {"rule", "", ""}, 10)), (std::vector<int64_t>{2}));
  // Events 1 and 3 both match; the limit counts matches from the newest down, so the single result
  // is 3.
  EXPECT_EQ(IDs(Before(0, {"", "", "ERROR"}, 1)), (std::vector<int64_t>{3}));
}

TEST_F(FeedTest, SubscribersGetWhatFitsAndSlowOnesMissTheRest) {
  EventSubscription slow = store_->events().SubscribeEvents("ws");
  EventSubscription fast = store_->events().SubscribeEvents("ws");
  std::atomic<int> ready{0};
  // The callback runs on the emitting thread, so the count is complete as soon as the last emit
  // returns. It refers to a local variable and must not outlive this test's use of the queue.
  fast.queue->SetOnReady([&] { ++ready; });
  std::vector<int64_t> fast_ids;
  for (int i = 0; i < 100; ++i) {
    // The fast queue is emptied after each emit and so never nears its 64 places; the slow one is
    // left alone and refuses events 65 to 100.
    store_->events().emit("ws", "a", "note", "s", "");
    while (auto e = fast.queue->TryPop()) fast_ids.push_back(e->ID);
  }
  EXPECT_EQ(fast_ids, Range(1, 100));
  EXPECT_EQ(ready.load(), 100);
  EXPECT_EQ(slow.queue->size(), 64u);
  std::vector<int64_t> slow_ids;
  while (auto e = slow.queue->TryPop()) slow_ids.push_back(e->ID);
  // A full queue turns away new events and keeps the old ones, so the slow reader sees the first
  // 64, not the latest.
  EXPECT_EQ(slow_ids, Range(1, 64));

  fast.unsubscribe();
  fast.unsubscribe();  // a second call does nothing
  store_->events().emit("ws", "a", "note", "s", "");
  EXPECT_EQ(fast.queue->size(), 0u);
  // Draining made room again, so the slow reader receives event 101 after a gap. Only the
  // subscription that was ended stays empty.
  EXPECT_EQ(slow.queue->size(), 1u);
  slow.unsubscribe();
}

TEST_F(FeedTest, PersistedEventsSurviveARestartAndNumberingContinues) {
  store_->EnablePersistence();
  // The clock is set two hours ahead of UTC, at 10:53:20 local time, so that the conversion to
  // 08:53:20 in the stored text shows.
  const base::Time at = base::Time::FromUnix(1760000000, 123456000, 7200);
  StoreTestAccess::SetClock(*store_, [at] { return at; });
  for (int i = 1; i <= 41; ++i) store_->events().emit("ws", "builder", "note", "event", "body");
  // Closing drains the writer's queue and joins its thread; reading the table earlier could find
  // only part of the 41 rows.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(StoredIDs(), Range(1, 41));

  Restart();
  store_->EnablePersistence();
  store_->events().emit("ws", "builder", "note", "after restart", "");

  // Stored times are UTC with the fraction; read back they carry UTC.
  std::vector<Event> first = Before(2, {}, 1);
  ASSERT_EQ(first.size(), 1u);
  // The same instant compares equal although the offset differs: the emitted time had 7200
  // seconds, the one read back has 0.
  EXPECT_EQ(first[0].Time, at);
  EXPECT_EQ(first[0].Time.offset(), 0);
  EXPECT_EQ(first[0].Workspace, "ws");
  std::string stored;
  ASSERT_TRUE(DB()->Query("SELECT time FROM events WHERE id = 1", {}, [&](const wsdb::Row& r) {
    stored = r.Text(0);
    return base::Ok();
  }));
  EXPECT_EQ(stored, "2025-10-09T08:53:20.123456Z");

  // The ring was filled from the database at first use; the new event follows.
  std::vector<Event> ring = StoreTestAccess::Ring(*store_, "ws");
  ASSERT_EQ(ring.size(), 42u);
  EXPECT_EQ(ring.front().ID, 1);
  // 41 events loaded plus the new one. Its number is 42 only if counting resumed after the highest
  // stored ID; starting again at 1 would collide with a stored row.
  EXPECT_EQ(ring.back().ID, 42);
}

TEST_F(FeedTest, DatabaseSearchMatchesWordPrefixesAndFilters) {
  store_->EnablePersistence();
  store_->events().emit("ws", "builder", "note", "builder noted: the parser", "handles errors");
  store_->events().emit("ws", "reviewer", "rule", "reviewer updated rules/core.md",
                        "say\"hi\" there");
  store_->events().emit("ws", "builder", "memory", "builder added a memory: error codes", "");
  // Close and restart make sure the three events are in the database before they are searched,
  // with no writer still at work.
  ASSERT_TRUE(store_->Close());
  Restart();
  store_->EnablePersistence();
  struct Case {
    EventFilter filter;
    int64_t before;
    std::vector<int64_t> want;
  } cases[] = {
      {{"", "", "pars err"}, 0, {1}},
      {{"", "", "arser rror"}, 0, {}},  // the database matches prefixes of words only
      {{"", "", "error"}, 0, {3, 1}},
      {{"", "", "error"}, 3, {1}},
      {{"", "builder", "error"}, 0, {3, 1}},
      {{"memory", "", "error"}, 0, {3}},
      {{"rule", "reviewer", ""}, 0, {2}},
      {{"", "", "say\"hi"}, 0, {2}},
      {{"", "", "OR NEAR("}, 0, {}},  // query syntax is quoted away
      {{}, -1, {3, 2, 1}},            // a negative bound sets none in the database
  };
  for (const Case& c : cases) {
    // "pars err" finds event 1 through "parser" in the summary and "errors" in the body. "error"
    // finds 1 and 3, and the exclusive bound of 3 then leaves 1.
    EXPECT_EQ(IDs(Before(c.before, c.filter, 10)), c.want)
        << c.filter.Kind << "|" << c.filter.Agent << "|" << c.filter.Query;
  }
}

TEST_F(FeedTest, ReplayFromTheDatabaseIsBoundedLikeTheRing) {
  store_->EnablePersistence();
  // With 1100 stored and at most 1000 returned, the read must drop the oldest 100 and still
  // deliver oldest first, so it starts at 101.
  Emit(1100);
  ASSERT_TRUE(store_->Close());
  Restart();
  store_->EnablePersistence();
  std::vector<Event> after = After(0);
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_EQ(after.front().ID, 101);
  EXPECT_EQ(after.back().ID, 1100);
  EXPECT_EQ(IDs(After(1097)), (std::vector<int64_t>{1098, 1099, 1100}));
}

TEST_F(FeedTest, FullWriterQueueWritesDirectlyAndLosesNothing) {
  testing::LogCapture log;
  store_->EnablePersistence();
  store_->events().emit("ws", "a", "note", "first",
                        "");  // opens the database and starts the writer
  std::shared_ptr<wsdb::DB> db = DB();
  ASSERT_TRUE(db);
  // Read without the feed lock: a direct write holds it while it waits for the connection.
  std::shared_ptr<EventQueue> queue = StoreTestAccess::WriterQueue(*store_, "ws");
  ASSERT_TRUE(queue);

  // Hold the connection so the writer cannot drain; emit from another thread until the
  // queue is full, then let go.
  constexpr int kEvents = 1500;
  // The latch tells the test that the holder thread owns the connection. Emitting before that
  // would let the writer drain the queue unhindered.
  std::latch held(1);
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)db->With([&](wsdb::Conn&) {
      held.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return base::Ok();
    });
  });
  held.wait();
  // Emitting needs its own thread because a direct write blocks until the connection is free, and
  // this thread is the one that frees it. The 1499 events exceed what can wait: 1024 in the queue
  // plus a batch of 200 in the writer's hands make 1224.
  std::thread emitter([&] { Emit(kEvents - 1); });
  // The writer may take one batch out before it blocks on the connection, so the queue is
  // full when the emitter turns to writing directly, whatever its size was when it filled.
  constexpr std::string_view kFull = "event queue full, writing directly workspace=ws";
  EXPECT_TRUE(testing::Eventually([&] { return log.Count(kFull) >= 1; }));
  EXPECT_LE(queue->size(), 1024u);
  release.store(true);
  holder.join();
  emitter.join();
  ASSERT_TRUE(store_->Close());

  // The direct writes and the queued batches together must give each number exactly once, the
  // first event included.
  EXPECT_EQ(StoredIDs(), Range(1, kEvents));
  EXPECT_GE(log.Count(kFull), 1u);
  EXPECT_EQ(log.Count("event not persisted"), 0u);
}

TEST_F(FeedTest, WriterTakesWhatWaitsInBatchesOfAtMostTwoHundred) {
  testing::LogCapture log;
  store_->EnablePersistence();
  store_->events().emit("ws", "a", "note", "first", "");
  (void)testing::Eventually([&] { return !StoredIDs().empty(); });
  // The first event has to be stored before the table is dropped; otherwise it would join a
  // failing batch and change the counts below.
  ASSERT_EQ(StoredIDs(), (std::vector<int64_t>{1}));
  std::shared_ptr<wsdb::DB> db = DB();
  std::shared_ptr<EventQueue> queue = StoreTestAccess::WriterQueue(*store_, "ws");
  ASSERT_TRUE(db && queue);

  // With the connection held, the writer takes one event and waits; 500 more queue up. The
  // table is gone when it gets the connection, so each batch fails whole and says its size.
  std::latch held(1);
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)db->With([&](wsdb::Conn& conn) {
      // The table is dropped inside the held section, so the writer cannot slip in a successful
      // batch between the drop and the wait.
      EXPECT_TRUE(conn.Exec("DROP TABLE events"));
      held.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return base::Ok();
    });
  });
  held.wait();
  store_->events().emit("ws", "a", "note", "taken", "");
  (void)testing::Eventually([&] { return queue->size() == 0; });
  // An empty queue means the writer has taken the event and is stuck with a batch of one. Had the
  // 500 come sooner, they could have joined that batch.
  ASSERT_EQ(queue->size(), 0u);
  // 500 stays below the queue's capacity of 1024, so no emit turns to a direct write, which would
  // block this thread while the connection is held.
  Emit(500);
  EXPECT_EQ(queue->size(), 500u);
  release.store(true);
  holder.join();
  ASSERT_TRUE(store_->Close());

  const std::string prefix = "events not persisted workspace=ws count=";
  // The text after the number keeps "count=1" from also matching "count=100". The sizes add up: 1
  // taken early, then 500 split into 200, 200 and 100, which makes four log entries.
  EXPECT_EQ(log.Count(prefix + "1 error=no such table: events"), 1u);
  EXPECT_EQ(log.Count(prefix + "200 error=no such table: events"), 2u);
  EXPECT_EQ(log.Count(prefix + "100 error=no such table: events"), 1u);
  EXPECT_EQ(log.Count(prefix), 4u);
  // The ring does not depend on the writes succeeding: the first event, the one taken early and
  // the 500 give 502.
  EXPECT_EQ(StoreTestAccess::Ring(*store_, "ws").size(), 502u);
}

TEST_F(FeedTest, WriteFailuresAreLoggedAndEventsStayInMemory) {
  testing::LogCapture log;
  store_->EnablePersistence();
  store_->events().emit("ws", "a", "note", "stored", "");
  (void)testing::Eventually([&] { return !StoredIDs().empty(); });
  ASSERT_EQ(StoredIDs(), (std::vector<int64_t>{1}));
  // Dropping the table only after event 1 is stored makes the next write fail while the connection
  // itself still works.
  ASSERT_TRUE(DB()->Exec("DROP TABLE events"));
  store_->events().emit("ws", "a", "note", "lost", "");
  // Close waits for the writer to try the waiting event, so the failure is in the log by the time
  // it is counted.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(log.Count("events not persisted workspace=ws count=1 error=no such table: events"), 1u);
  std::vector<Event> ring = StoreTestAccess::Ring(*store_, "ws");
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.back().Summary, "lost");
}

TEST_F(FeedTest, UnreachableDatabaseLeavesTheWorkspaceInMemory) {
  testing::LogCapture log;
  // A plain file under this name keeps the database folder from being created, so opening fails
  // although the workspace itself exists.
  Write(".convoq", "a file where the folder should be");
  store_->EnablePersistence();
  store_->events().emit("ws", "a", "note", "s", "");
  store_->events().emit("missing", "a", "note", "s", "");
  EXPECT_EQ(log.Count("event persistence unavailable workspace=ws error="), 1u);
  EXPECT_EQ(log.Count("workspace=missing"), 0u);  // a missing workspace is not worth a warning
  // Neither recording an event for an unknown workspace nor asking for its database may create its
  // folder; the check is repeated after the second case.
  EXPECT_FALSE(fs::exists(data_ + "/workspaces/missing"));
  EXPECT_EQ(IDs(After(0)), (std::vector<int64_t>{1}));
  EXPECT_EQ(StoreTestAccess::WriterBacklog(*store_, "ws"), -1);

  auto missing = store_->workspaceDB("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workspace not found");
  EXPECT_FALSE(fs::exists(data_ + "/workspaces/missing"));
}

TEST_F(FeedTest, WorkspaceDatabaseIsOpenedOnceAndClosedWithTheStore) {
  auto a = store_->workspaceDB("ws");
  auto b = store_->workspaceDB("ws");
  ASSERT_TRUE(a && b);
  // Equal pointers show that both callers share one connection, which is why closing the store
  // also closes the handle they kept.
  EXPECT_EQ(a->get(), b->get());
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE((*a)->closed());
  // A handle kept across the close refuses use, naming why.
  auto r = (*a)->Exec("SELECT 1");
  ASSERT_FALSE(r);
  // The error matches both the store's reason and the database's own, so a caller can test for
  // either one.
  EXPECT_TRUE(base::Is(r.error(), kErrStoreClosed));
  EXPECT_TRUE(base::Is(r.error(), wsdb::ErrClosed));
  EXPECT_EQ(r.error().message(), "store closed: database is closed");
}

TEST_F(FeedTest, AfterCloseEventsGoOnInMemoryOnly) {
  store_->EnablePersistence();
  store_->events().emit("ws", "a", "note", "before", "");
  EventSubscription sub = store_->events().SubscribeEvents("ws");
  ASSERT_TRUE(store_->Close());
  store_->events().emit("ws", "a", "note", "after", "");
  auto e = sub.queue->TryPop();
  ASSERT_TRUE(e.has_value());
  // Numbering goes on from the event before the close, and the subscription made earlier still
  // receives it.
  EXPECT_EQ(e->ID, 2);
  EXPECT_EQ(StoreTestAccess::Ring(*store_, "ws").back().Summary, "after");
  EXPECT_EQ(StoredIDs(), (std::vector<int64_t>{1}));
  sub.unsubscribe();
}

TEST_F(FeedTest, ReadsRacingCloseNeverUseAClosedHandle) {
  store_->EnablePersistence();
  Emit(50);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The query text sends the read through filtering, and the limit of 20 is below the 50
        // events emitted, so the size check below means something.
        auto r = store_->events().EventsBefore("ws", 0, {"", "", "event"}, 20);
        if (r) {
          EXPECT_LE(r->size(), 20u);
        } else {
          // A read that loses the race may fail only with the store's closing error; any other
          // error fails the test.
          EXPECT_TRUE(base::Is(r.error(), kErrStoreClosed)) << r.error().message();
        }
        ++reads;
      }
    });
  }
  while (reads.load() < 20) std::this_thread::yield();
  // Closing starts after at least 20 reads, with the four readers still looping, and they are told
  // to stop only once it has returned, so reads fall before, during and after the close.
  ASSERT_TRUE(store_->Close());
  stop.store(true);
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace palvero::store
