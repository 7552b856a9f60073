/*
 * Checks search over notes and memories, and the catch-up that hands an agent the notes of others,
 * against a store with a clock set by hand. Plain tests call the text helpers directly; fixture
 * tests write records through the store, or as raw files where a record must be odd, and compare
 * results by ID. The record helpers move the clock before each write, so dates and the
 * newest-first order are known in advance. In catch-up tests the order of calls matters, as one
 * call can move the mark the next starts from. The concurrent tests judge their results after
 * joining the threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/notes.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "workspace/frontmatter.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// A text that does not parse is reported as a failure without stopping the test, and the zero time
// is returned, since an ASSERT cannot be used in a function that returns a value.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// Keeps the order of the hits, so comparing two ID lists checks the sorting as well as the
// selection.
std::vector<std::string> IDs(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.ID);
  return out;
}

std::vector<std::string> IDs(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.ID);
  return out;
}

// The store on "ws" with a clock that moves one second per record unless told otherwise.
class SearchTest : public StoreFixture {
 protected:
  // The base SetUp has to come first, because store_ is dereferenced right after it. From then on
  // the store reads its time through the callback, which takes clock_mu_ on each read; a test that
  // called the store while holding that mutex would lock up.
  void SetUp() override {
    StoreFixture::SetUp();
    clock_ = At("2026-05-01T10:00:00Z");
    StoreTestAccess::SetClock(*store_, [this] {
      std::lock_guard lock(clock_mu_);
      return clock_;
    });
  }
  // Takes negative durations too, which is how a clock that steps back is played.
  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    clock_ = clock_.Add(d);
  }
  // The clock moves before the write and its lock is released by then. The first record of a test
  // is thus dated 10:00:01 and the fifth 10:00:05. On failure the test is marked failed and an
  // empty ID comes back.
  std::string Note(std::string_view content, std::string_view author = "writer",
                   std::string_view title = "", std::string_view type = "") {
    Advance(std::chrono::seconds(1));
    auto id = store_->notes().AddNote(
        kWorkspace, {std::string(content), std::string(title), std::string(type), ""}, author);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // Shares the clock with Note, so notes and memories made in turn have dates one second apart and
  // sort against each other in a known order.
  std::string Memory(std::string_view content) {
    Advance(std::chrono::seconds(1));
    auto id = store_->notes().CreateMemory(kWorkspace, content, "keeper");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // For queries that must succeed; tests of refused queries call SearchSince themselves to see the
  // error. A limit of 0 asks for the default number of hits.
  std::vector<SearchHit> Search(std::string_view query, std::string_view kinds = "all",
                                std::string_view type = "", std::string_view since = "",
                                int limit = 0) {
    auto hits = store_->notes().SearchSince(kWorkspace, kinds, query, type, since, limit);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? *hits : std::vector<SearchHit>{};
  }
  // Reads the mark file itself rather than asking the store, so the tests also pin its exact text
  // on disk.
  std::string Mark(std::string_view agent) const {
    return Read("catchup/" + std::string(agent) + ".md");
  }

  // Guards clock_, which the store may read from several threads at once in the concurrent tests.
  std::mutex clock_mu_;
  base::Time clock_;
};

// ---- words, snippets and order ----

TEST(SearchText, WordsAreLowerCaseAndSplitAtUnicodeSpace) {
  // The third query parts its words with U+00A0 and U+3000, so a split at ASCII space alone would
  // return it as one word. In the last, carriage return and line feed stand together and must not
  // yield an empty word between them.
  struct Case {
    std::string query;
    std::vector<std::string> words;
  } cases[] = {
      {"Parser ERROR", {"parser", "error"}},
      {"  \t\n ", {}},
      {"ÉCOLE\u00a0Straße\u3000ΣΟΦΙΑ", {"école", "straße", "σοφια"}},
      {"a\r\nb", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchWords(c.query), c.words) << c.query;
}

// The words come in lower case while the line keeps its own case and loses only its outer space.
// One matching word is enough: "nope" is nowhere, yet "second Error" is found. When no line
// matches, the first line that is not blank is used, and empty content gives an empty snippet.
TEST(SearchText, FirstMatchKeepsTheLineAsWritten) {
  struct Case {
    std::string content;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"intro\n  The PARSER broke  \nparser again\n", {"parser"}, "The PARSER broke"},
      {"first\r\nsecond Error\r\n", {"nope", "error"}, "second Error"},
      {"\n\n  only the title matched \nmore", {"title-word"}, "only the title matched"},
      {"", {"x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstMatch(c.content, c.words), c.want) << c.content;
}

// In the last case 12:00+02:00 equals 10:00Z, so those two stay as collected. The dates that are
// no time do not: "junk" comes before the empty text although it was collected after it.
TEST(SearchText, HitsSortByInstantNewestFirst) {
  struct Case {
    std::vector<std::string> dates;  // in the collected order
    std::vector<std::string> want;
  } cases[] = {
      // A fraction sorts as the later instant, although its text sorts lower.
      {{"2026-05-01T10:00:00Z", "2026-05-01T10:00:00.5Z"},
       {"2026-05-01T10:00:00.5Z", "2026-05-01T10:00:00Z"}},
      // Offsets compare by instant: 11:00+02:00 is 09:00Z.
      {{"2026-05-01T11:00:00+02:00", "2026-05-01T10:00:00Z"},
       {"2026-05-01T10:00:00Z", "2026-05-01T11:00:00+02:00"}},
      // Equal instants keep the collected order; dates that are no time come last.
      {{"", "2026-05-01T10:00:00Z", "junk", "2026-05-01T12:00:00+02:00"},
       {"2026-05-01T10:00:00Z", "2026-05-01T12:00:00+02:00", "junk", ""}},
  };
  for (const Case& c : cases) {
    std::vector<SearchHit> hits;
    for (const std::string& d : c.dates) hits.push_back({.Date = d});
    SortHitsByDate(hits);
    std::vector<std::string> got;
    for (const SearchHit& h : hits) got.push_back(h.Date);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SearchText, HitJSONLeavesOutOnlyAuthorAndDate) {
  struct Case {
    SearchHit hit;
    std::string json;
  } cases[] = {
      {{"note", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "", "", "", "", "h"},
       R"({"kind":"note","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","title":"","snippet":"","hash":"h"})"},
      {{"memory", "I", "T <x>", "a1", "2026-05-01T10:00:00Z", "S", "h"},
       R"({"kind":"memory","id":"I","title":"T \u003cx\u003e","author":"a1",)"
       R"("date":"2026-05-01T10:00:00Z","snippet":"S","hash":"h"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::json::Write(SearchHitJSON(c.hit)), c.json);
}

// ---- search ----

TEST_F(SearchTest, EveryWordAnywhereInTitleOrBody) {
  // The five records get the seconds :01 to :05 in the order written. The query words are looked
  // for as parts of words and in any order, so "parsers and errors" and the note with the words
  // reversed both match.
  const std::string reversed = Note("Notes\nerror in the parser\n");
  const std::string longer = Note("parsers and errors");
  const std::string titled = Note("\n  see the logs\n", "writer", "Parser error");
  // Holds one of the two words, so it would turn up if a single match were enough.
  Note("unrelated parser");
  const std::string memory = Memory("Parser notes\nan ERROR here\n");

  const std::vector<SearchHit> hits = Search("pArSeR   ERROR");
  ASSERT_EQ(IDs(hits), (std::vector<std::string>{memory, titled, longer, reversed}));
  // The memory's title is its first line, and the snippet is the same line because "parser"
  // already matches there. The hash is taken over the whole file as stored, not over the content
  // passed in.
  EXPECT_EQ(hits[0], (SearchHit{"memory", memory, "Parser notes", "keeper", "2026-05-01T10:00:05Z",
                                "Parser notes", contentHash(Read("memories/" + memory + ".md"))}));
  EXPECT_EQ(hits[1].Title, "Parser error");
  EXPECT_EQ(hits[1].Snippet, "see the logs");  // the words were only in the title
  EXPECT_EQ(hits[2].Snippet, "parsers and errors");
  EXPECT_EQ(hits[3].Title, "Notes");
  EXPECT_EQ(hits[3].Snippet, "error in the parser");
  EXPECT_EQ(hits[3].Kind, "note");
  EXPECT_EQ(hits[3].Author, "writer");

  // A query without words is refused with an error instead of matching every record.
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto empty = store_->notes().SearchSince(kWorkspace, "all", blank, "", "", 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "search query is empty");
  }
  auto since = store_->notes().SearchSince(kWorkspace, "all", "parser", "", "last week", 0);
  ASSERT_FALSE(since);
  EXPECT_EQ(since.error().message(), "since must be a note ID or an RFC 3339 time: \"last week\"");
}

// Crosses the three filters over one set of records. The note called bound does not hold the query
// word, so it serves as a limit without being a hit itself.
TEST_F(SearchTest, KindsTypesAndSince) {
  const std::string plain = Note("deploy plain");
  const std::string decision = Note("deploy decided", "writer", "", "decision");
  // Written straight to disk to get a note without a type, which the type "note" must still find.
  // Its ID is made at 10:00:02 but created_at says 09:00, and it sorts last, so the date comes
  // from the record and not from the ID.
  const std::string untyped = store_->newID();
  Write("notes/" + untyped + ".md",
        "---\nkind: note\ncreated_at: \"2026-05-01T09:00:00Z\"\n---\n"
        "deploy by hand\n");
  const std::string old_memory = Memory("deploy memory one");
  const std::string bound = Note("a marker");
  const std::string new_memory = Memory("deploy memory two");

  // The new memory is made at exactly 10:00:05, so the row with that time shows that a since time
  // includes its own instant. A kind that is not known gives no hits and no error.
  struct Case {
    std::string kinds, type, since;
    std::vector<std::string> want;
  } cases[] = {
      {"all", "", "", {new_memory, old_memory, decision, plain, untyped}},
      {"notes", "", "", {decision, plain, untyped}},
      {"notes", "note", "", {plain, untyped}},
      {"notes", "decision", "", {decision}},
      {"memories", "decision", "", {new_memory, old_memory}},  // no type filter on memories
      {"all", "note", bound, {new_memory}},                    // since applies to memories too
      {"memories", "", "2026-05-01T10:00:05Z", {new_memory}},
      {"everything", "", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(Search("DEPLOY", c.kinds, c.type, c.since)), c.want)
        << c.kinds << " " << c.type << " " << c.since;
  }
}

// The memory is created at :01, before the note at :02, and updated at :02.5. It leads the list
// only if the update time replaces the creation time as its date. The update has to name the hash
// of the stored file.
TEST_F(SearchTest, AnUpdatedMemorySortsByItsUpdateTime) {
  const std::string memory = Memory("cache settings");
  const std::string note = Note("cache warmed");
  const std::string hash = contentHash(Read("memories/" + memory + ".md"));
  // Half a second later than the note: as text "...:03.5Z" sorts below "...:03Z".
  Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(
      store_->notes().UpdateMemory(kWorkspace, memory, "cache settings v2", hash, "keeper"));
  const std::vector<SearchHit> hits = Search("cache");
  ASSERT_EQ(IDs(hits), (std::vector<std::string>{memory, note}));
  EXPECT_EQ(hits[0].Date, "2026-05-01T10:00:02.5Z");
  EXPECT_EQ(hits[1].Date, "2026-05-01T10:00:02Z");
}

TEST_F(SearchTest, LimitsAndMissingFolders) {
  // No notes or memories folder: nothing to find, no error.
  EXPECT_TRUE(Search("anything").empty());
  for (int i = 0; i < 55; ++i) Note("match " + std::to_string(i));
  // With 55 matches both bounds show: zero and negative limits fall back to 20, and 500 is cut to
  // 50.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 20}, {-3, 20}, {7, 7}, {50, 50}, {500, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(Search("match", "all", "", "", c.limit).size(), c.want) << c.limit;
  }
  // Newest first.
  EXPECT_EQ(Search("match", "all", "", "", 1)[0].Snippet, "match 54");

  // A stray file that holds the words is no record: it is left out, and the search goes on.
  Write("notes/README.md", "stray match");
  auto stray = store_->notes().SearchSince(kWorkspace, "notes", "match", "", "", 50);
  ASSERT_TRUE(stray) << stray.error().message();
  EXPECT_EQ(stray->size(), 50u);
  for (const auto& hit : *stray) EXPECT_NE(hit.Snippet, "stray match");
  // Missing folders count as empty, but a workspace that does not exist is an error.
  auto ws = store_->notes().SearchSince("nope", "all", "match", "", "", 0);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(base::Is(ws.error(), kErrWorkspaceNotFound));
}

// ---- catch-up ----

TEST_F(SearchTest, CatchUpInBatchesBehindAForwardOnlyMark) {
  // Alpha and beta take turns, six notes each, and the reader's own note comes last. Limit 0 hands
  // out ten, and Remaining is 2 because the reader's own note is not counted.
  std::vector<std::string> others;
  for (int i = 0; i < 12; ++i) {
    others.push_back(Note("note " + std::to_string(i), i % 2 == 0 ? "alpha" : "beta"));
  }
  const std::string own = Note("mine", "reader");

  // Taken before the call, so that the raise caused by moving the mark can be seen on it. A raised
  // signal says nothing about later calls, which is why a new one is fetched further down.
  auto signal = store_->waits().changes(kWorkspace);
  auto first = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(IDs(first->Notes), std::vector<std::string>(others.begin(), others.begin() + 10));
  EXPECT_EQ(first->Remaining, 2);
  EXPECT_EQ(first->Notes[0].Content, "note 0");
  // While notes remain, the mark stands at the last note handed out and not at the newest, or the
  // next two would be lost.
  EXPECT_EQ(Mark("reader"), "---\nagent: reader\nnote: " + others[9] + "\n---\n");
  EXPECT_TRUE(signal->raised());
  const size_t events = StoreTestAccess::Ring(*store_, kWorkspace).size();

  // The rest; the mark then jumps to the newest note, the agent's own.
  auto second = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(IDs(second->Notes), (std::vector<std::string>{others[10], others[11]}));
  EXPECT_EQ(second->Remaining, 0);
  EXPECT_EQ(Mark("reader"), "---\nagent: reader\nnote: " + own + "\n---\n");

  // Nothing new: no write and no change signal. An older since hands notes out again
  // without moving the mark back.
  signal = store_->waits().changes(kWorkspace);
  auto third = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Notes.empty());
  auto again = store_->notes().CatchUpNotes(kWorkspace, "reader", others[8], 5);
  ASSERT_TRUE(again);
  // The since ID itself is left out: asking from others[8] starts at others[9].
  EXPECT_EQ(IDs(again->Notes), (std::vector<std::string>{others[9], others[10], others[11]}));
  EXPECT_EQ(Mark("reader"), "---\nagent: reader\nnote: " + own + "\n---\n");
  EXPECT_FALSE(signal->raised());
  EXPECT_EQ(StoreTestAccess::Ring(*store_, kWorkspace).size(), events);  // catch-up records none

  // Another agent has a mark of its own.
  auto alpha = store_->notes().CatchUpNotes(kWorkspace, "alpha", "", 50);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->Notes.size(), 7u);  // the six of beta and the reader's
  EXPECT_EQ(Mark("alpha"), "---\nagent: alpha\nnote: " + own + "\n---\n");
}

TEST_F(SearchTest, CatchUpLimitsSinceAndErrors) {
  // No notes: a since time sets the mark to its bound.
  auto empty = store_->notes().CatchUpNotes(kWorkspace, "reader", "2026-05-01T12:00:00+02:00", 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Notes.empty());
  // 12:00+02:00 is 10:00Z, so both spellings must give the same bound. The mark then holds an ID
  // that belongs to no note, made from the time alone.
  EXPECT_EQ(Mark("reader"),
            "---\nagent: reader\nnote: " + *NoteSince("2026-05-01T10:00:00Z") + "\n---\n");

  // The first of these is dated 10:00:01, just past the mark at 10:00:00, so all 55 are open; 50
  // are handed out and 5 remain.
  for (int i = 0; i < 55; ++i) Note("n" + std::to_string(i));
  auto most = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 500);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->Notes.size(), 50u);
  EXPECT_EQ(most->Remaining, 5);

  // Messages are compared by their start, as the text after the actor prefix is not pinned here. A
  // time before 1970 cannot be put into a ULID, which is the last error.
  struct Case {
    std::string agent, since, error;
  } cases[] = {
      {"team", "", "invalid trusted actor: "},
      {"Reader", "", "invalid trusted actor: "},
      {"reader", "tomorrow", "since must be a note ID or an RFC 3339 time: \"tomorrow\""},
      {"reader", "1969-01-01T00:00:00Z", "ulid: time too big"},
  };
  for (const Case& c : cases) {
    auto got = store_->notes().CatchUpNotes(kWorkspace, c.agent, c.since, 0);
    ASSERT_FALSE(got) << c.agent;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }

  // A damaged mark fails the catch-up and is left as it was.
  Write("catchup/broken.md", "---\nnote: x\n");
  auto broken = store_->notes().CatchUpNotes(kWorkspace, "broken", "", 0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::Is(broken.error(), workspace::ErrInvalidFrontmatter));
  EXPECT_EQ(Mark("broken"), "---\nnote: x\n");
}

// A clock that steps back must not give a note an ID below the mark: it would never be handed
// out.
TEST_F(SearchTest, ClockSteppingBackSkipsNoNote) {
  // The notes are written at 10:00:01, 09:00:02 and 08:00:03, yet their IDs must rise. The first
  // catch-up sets the mark at the first note, so an ID that followed the clock back would fall
  // below it.
  std::vector<std::string> ids = {Note("before")};
  ASSERT_TRUE(store_->notes().CatchUpNotes(kWorkspace, "reader", "", 0));
  Advance(-std::chrono::hours(1));
  ids.push_back(Note("after the step"));
  Advance(-std::chrono::hours(1));
  ids.push_back(Note("after another"));
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  auto next = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(IDs(next->Notes), (std::vector<std::string>{ids[1]}));
  EXPECT_EQ(next->Remaining, 1);
  auto last = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(IDs(last->Notes), (std::vector<std::string>{ids[2]}));
}

// Several calls catch one agent up at once: between them they hand out every other agent's
// note exactly once, and the mark ends at the newest note.
TEST_F(SearchTest, ConcurrentCatchUpsOfOneAgentHandOutEachNoteOnce) {
  constexpr int kNotes = 60;
  constexpr int kCallers = 4;
  std::set<std::string> others;
  // Every fifth note is the reader's own, 12 of 60, which leaves 48 to be handed out.
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = Note("note " + std::to_string(i), i % 5 == 0 ? "reader" : "writer");
    if (i % 5 != 0) others.insert(id);
  }
  std::mutex mu;
  std::vector<std::string> handed;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      // Each caller asks for two notes at a time until it gets an empty batch. The store call runs
      // outside mu, so that the callers really overlap in the store and not just wait for each
      // other here.
      for (;;) {
        auto batch = store_->notes().CatchUpNotes(kWorkspace, "reader", "", 2);
        if (!batch) {
          ++failures;
          return;
        }
        if (batch->Notes.empty()) return;
        std::lock_guard lock(mu);
        for (const Record& n : batch->Notes) handed.push_back(n.ID);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The count finds a note handed out twice, which the set comparison alone would hide; the set
  // finds a note that was missed.
  EXPECT_EQ(handed.size(), others.size());
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), others);
  auto mark = readCatchUpMark(Root(), "reader");
  ASSERT_TRUE(mark);
  auto newest = store_->notes().ListNewestNotes(kWorkspace, 1);
  ASSERT_TRUE(newest && newest->size() == 1u);
  EXPECT_EQ(*mark, newest->front().ID);
}

// Writers add notes and memories (most deleted again) while agents search and catch up: no
// call fails, and each reader is handed every other agent's note exactly once, in order.
TEST_F(SearchTest, ConcurrentWritersSearchersAndReaders) {
  constexpr int kWriters = 3;
  constexpr int kNotesEach = 40;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  // Called from several threads, so the count is atomic and the list of messages is guarded by mu.
  auto fail = [&](const base::Error& e) {
    ++failures;
    std::lock_guard lock(mu);
    errors.push_back(e.message());
  };
  std::set<std::string> written;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The number w is captured by value, because the loop goes on changing it while the thread
    // starts.
    threads.emplace_back([&, w] {
      const std::string author = "w" + std::to_string(w);
      for (int i = 0; i < kNotesEach; ++i) {
        auto id =
            store_->notes().AppendNote(kWorkspace, "shared word " + std::to_string(i), author);
        if (!id) {
          fail(id.error());
          continue;
        }
        std::lock_guard lock(mu);
        written.insert(*id);
      }
      // Counted down after the writer's last note, so a reader that sees zero knows that no
      // further note is coming.
      --writers_left;
    });
  }
  // The keeper holds a pool of memories and replaces the oldest, so searches meet deletions.
  std::atomic<bool> keeping{true};
  threads.emplace_back([&] {
    std::deque<std::string> pool;
    for (int round = 0; round < 100; ++round) {
      auto id = store_->notes().CreateMemory(kWorkspace, "shared word memory", "keeper");
      if (!id) {
        fail(id.error());
        break;
      }
      pool.push_back(*id);
      // The pool grows to 14; from the 15th round on, each round adds one memory and deletes the
      // oldest. A hundred rounds make 86 deletions and leave the 14 that the test expects at the
      // end.
      if (pool.size() < 15) continue;
      auto doc = store_->notes().ReadMemory(kWorkspace, pool.front());
      if (!doc) {
        fail(doc.error());
        break;
      }
      if (auto done = store_->notes().DeleteMemory(kWorkspace, pool.front(), doc->Hash, "keeper");
          !done) {
        fail(done.error());
        break;
      }
      pool.pop_front();
    }
    // Also reached after a failed call breaks the loop, or the searchers would run on without end.
    keeping = false;
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0 || keeping.load()) {
        if (auto hits = store_->notes().SearchSince(kWorkspace, "all", "shared word", "", "", 50);
            !hits) {
          fail(hits.error());
        }
      }
    });
  }
  // One list for each reader thread, so filling them needs no lock.
  std::vector<std::string> handed[2];
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      const std::string agent = "reader" + std::to_string(r);
      for (;;) {
        // Read before the catch-up, not after it. Otherwise the last note could be added between
        // an empty batch and the check, and the reader would stop without it.
        const bool writing = writers_left.load() > 0;
        auto batch = store_->notes().CatchUpNotes(kWorkspace, agent, "", 3);
        if (!batch) {
          fail(batch.error());
          return;
        }
        for (const Record& n : batch->Notes) handed[r].push_back(n.ID);
        if (!writing && batch->Notes.empty()) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  ASSERT_EQ(written.size(), static_cast<size_t>(kWriters * kNotesEach));
  for (const std::vector<std::string>& got : handed) {
    // IDs sort in the order of creation, so a sorted list means that no note was handed out after
    // a later one.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), written);
    EXPECT_EQ(got.size(), written.size());
  }
  auto memories = store_->notes().ListMemories(kWorkspace);
  ASSERT_TRUE(memories);
  EXPECT_EQ(memories->size(), 14u);
}

}  // namespace
}  // namespace palvero::store
