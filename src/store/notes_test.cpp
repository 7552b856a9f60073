/*
 * Exercises the store's records through its public calls and checks each result against the bytes
 * on disk, the event list and the change signal. Most tests share one fixture: a store with
 * workspace "ws", a clock that moves only when the test sets it, and helpers that append notes or
 * memories and hand back their IDs. With the clock fixed, whole files can be compared text for
 * text, timestamps included. Tables of cases cover the accepted and refused inputs, and a last
 * test lets several threads edit one memory. A test that checks the signal first drains it,
 * because the writes that set the scene raise it too.
 */
#include "store/notes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/log_capture.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// The half second matters: the bound made from this time must keep its milliseconds, so a
// conversion that dropped to whole seconds would show up.
constexpr std::string_view kT0 = "2026-03-04T05:06:07.5Z";
// The same time as it stands in front matter, quotes included; fields read back from a record hold
// it without them.
constexpr std::string_view kT0Quoted = "\"2026-03-04T05:06:07.5Z\"";
// A well-formed record ID that has no file unless a test makes one, so it serves both as a valid
// bound and as a reference to a missing record.
constexpr std::string_view kOtherID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Uses EXPECT and a default time on a bad literal, because the fatal ASSERT macros cannot be used
// in a function that returns a value.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// Counts copies, not bytes: 200 copies of a two-byte character make 400 bytes. Zero or a negative
// count gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The store on a data directory with workspace "ws", a clock the test sets, and views of the
// change signal and the recorded events.
class RecordsTest : public StoreFixture {
 protected:
  // The base fixture must run first because it provides store_. The time is set before the clock
  // is installed, so the store cannot read a default time through it.
  void SetUp() override {
    StoreFixture::SetUp();
    SetTime(kT0);
    StoreTestAccess::SetClock(*store_, [this] {
      // The store may ask for the time from several threads at once, as in the concurrent edit
      // test, so the read takes the same lock as SetTime.
      std::lock_guard lock(clock_mu_);
      return clock_;
    });
    // Taken before the test body runs, so that the first write of a test is already seen by
    // Raised.
    signal_ = store_->waits().changes(kWorkspace);
  }

  // Changes what the store's clock returns from now on; files already written keep their old
  // timestamps.
  void SetTime(std::string_view rfc3339) {
    std::lock_guard lock(clock_mu_);
    clock_ = At(rfc3339);
  }
  // True when the workspace's change signal was raised since the last call.
  bool Raised() {
    // The held signal is read before it is replaced; the other way round, the raise to be reported
    // would be lost. Each call therefore also resets the state, and some tests call it only for
    // that.
    const bool raised = signal_->raised();
    signal_ = store_->waits().changes(kWorkspace);
    return raised;
  }
  // Oldest first: the tests take front() for the first event and back() for the latest.
  std::vector<Event> Events() { return StoreTestAccess::Ring(*store_, kWorkspace); }
  // Follows links, so a link whose target is gone counts as missing.
  bool Exists(std::string_view rel) const { return fs::exists(Root() + "/" + std::string(rel)); }
  // Counts the direct entries of any kind, subfolders included, and treats a missing folder as
  // empty.
  size_t Files(std::string_view folder) const {
    const std::string dir = Root() + "/" + std::string(folder);
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  // Appends an untitled note and returns its ID. A failure is recorded and gives "", and the test
  // goes on, so the caller's later checks may fail as well.
  std::string Note(std::string_view content, std::string_view actor = "builder") {
    auto id = store_->notes().AppendNote(kWorkspace, content, actor);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // The counterpart of Note for memories, with the same "" on failure.
  std::string Memory(std::string_view content, std::string_view actor = "builder") {
    auto id = store_->notes().CreateMemory(kWorkspace, content, actor);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Guards clock_, which the test sets and the store's threads read.
  std::mutex clock_mu_;
  base::Time clock_;
  // The signal as of SetUp or the last Raised call; that starting point decides which writes the
  // next call reports.
  std::shared_ptr<base::ChangeSignal> signal_;
};

// ---- since bounds ----

TEST(NoteSince, IDsTimesAndErrors) {
  // Blank text means no bound, and white space around a value is dropped, also in the error text.
  // 07:06:07.5009 at +02:00 is 05:06:07.500 UTC, so it gives the same bound as the plain UTC form.
  // The start of 1970 is millisecond 0 and gives 26 zeros; one millisecond earlier has no place in
  // an ID and is an error. IDs are accepted in upper case only.
  struct Case {
    std::string since;
    std::string want;  // the bound, or the error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"  \t", "", true},
      {std::string(kOtherID), std::string(kOtherID), true},
      {" " + std::string(kOtherID) + "\n", std::string(kOtherID), true},
      {"1970-01-01T00:00:00Z", "00000000000000000000000000", true},
      // The same instant written with an offset, and a fraction below a millisecond dropped.
      {"2026-03-04T07:06:07.5009+02:00", "01KJVKTD0C0000000000000000", true},
      {"2026-03-04T05:06:07.500Z", "01KJVKTD0C0000000000000000", true},
      {"01arz3ndektsv4rrffq69g5fav",
       "since must be a note ID or an RFC 3339 time: \"01arz3ndektsv4rrffq69g5fav\"", false},
      {" yesterday ", "since must be a note ID or an RFC 3339 time: \"yesterday\"", false},
      {"2026-03-04 05:06:07Z",
       "since must be a note ID or an RFC 3339 time: \"2026-03-04 05:06:07Z\"", false},
      {"1969-12-31T23:59:59.999Z", "ulid: time too big", false},
  };
  for (const Case& c : cases) {
    auto got = NoteSince(c.since);
    // Stops here on a wrong outcome, since the next line picks the value or the error text by the
    // same test.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.since;
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.since;
  }
  // The bound of a time is the smallest ID of its millisecond.
  auto bound = NoteSince("2026-03-04T05:06:07.5Z");
  ASSERT_TRUE(bound);
  auto parsed = base::ParseUlid(*bound);
  ASSERT_TRUE(parsed);
  // Decodes the bound instead of comparing text, so the check does not lean on the literals in the
  // table: the time part must be exactly the milliseconds of kT0.
  EXPECT_EQ(parsed->Millis(), static_cast<uint64_t>(At(kT0).UnixMilli()));
}

// ---- notes ----

TEST_F(RecordsTest, NoteFilesEventsAndSignal) {
  // Written first so that a later case has a real note to supersede; it also supplies the first
  // event, checked at the end.
  const std::string first = Note("Parser fails on tabs\nsecond line\n");
  const std::string sep = Repeat("é", kMaxNoteTitle);  // 200 characters, 400 bytes
  // The expected titles follow YAML quoting: a plain "Plan: ship it" would read as a key with a
  // value, and a plain yes can read as a boolean, so both are quoted, while the accented title
  // needs no quotes. An empty type is written out as "note", and an empty title or supersedes
  // leaves its key out.
  struct Case {
    NoteInput input;
    std::string front;  // the lines between id/kind/author/created_at and the closing "---"
  } cases[] = {
      {{"body", "", "", ""}, "type: note\n"},
      {{"body", "Plan: ship it", "decision", ""}, "title: 'Plan: ship it'\ntype: decision\n"},
      {{"", "yes", "handover", first},
       "title: \"yes\"\ntype: handover\nsupersedes: " + first + "\n"},
      {{"x", sep, "change", ""}, "title: " + sep + "\ntype: change\n"},
  };
  // Uses up the raise of the first note, so the check inside the loop can only be satisfied by the
  // note added in that round.
  ASSERT_TRUE(Raised());
  for (const Case& c : cases) {
    // Remembered so that each add can be shown to record exactly one event.
    const size_t events = Events().size();
    auto id = store_->notes().AddNote(kWorkspace, c.input, "builder");
    ASSERT_TRUE(id) << id.error().message();
    // Compares the whole file, which pins the order of the keys and shows that the body follows
    // the closing "---" unchanged, with no line break added.
    EXPECT_EQ(Read("notes/" + *id + ".md"),
              "---\nid: " + *id + "\nkind: note\nauthor: builder\ncreated_at: " +
                  std::string(kT0Quoted) + "\n" + c.front + "---\n" + c.input.Content)
        << c.input.Title;
    EXPECT_TRUE(Raised());
    const std::vector<Event> all = Events();
    ASSERT_EQ(all.size(), events + 1);
    EXPECT_EQ(all.back().Kind, "note");
    EXPECT_EQ(all.back().Agent, "builder");
    // An empty first line leaves the summary without its trailing blank.
    EXPECT_EQ(all.back().Summary,
              std::string(base::TrimSpace("builder noted: " + firstLine(c.input.Content))));
    EXPECT_EQ(all.back().Body, c.input.Content);
    EXPECT_EQ(all.back().Link, "notes/" + *id + ".md");
  }
  // The superseded note is left as it was.
  auto old = store_->notes().ReadNote(kWorkspace, first);
  // Superseding only names the old note in the new one; the old file must still give its body and
  // type.
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Content, "Parser fails on tabs\nsecond line\n");
  EXPECT_EQ(old->Type, "note");
  // Only the first line of the two-line body goes into the summary.
  EXPECT_EQ(Events().front().Summary, "builder noted: Parser fails on tabs");
}

// Each bad input must be refused before anything is stored: no file, no signal and no event. The
// table varies one thing at a time from an otherwise good note, so an error can only come from the
// part being tested.
TEST_F(RecordsTest, RefusedNotesWriteNothing) {
  const std::string too_long = Repeat("é", kMaxNoteTitle + 1);
  // The error is compared as a prefix, since some messages go on with details. A null sentinel
  // means that only the text is checked. The long title has 201 characters, one over the limit;
  // 200 of the same character pass in the test above, so the limit counts characters and not
  // bytes. The two supersedes cases differ in kind: the lower-case ID is malformed, while the
  // other is well formed but has no record.
  struct Case {
    NoteInput input;
    std::string actor;
    std::string error;
    const base::Sentinel* sentinel;
  } cases[] = {
      {{"x", "", "", ""}, "Builder", "invalid trusted actor: ", nullptr},
      {{"x", "", "", ""}, "team", "invalid trusted actor: ", nullptr},
      {{"bad \xff", "", "", ""}, "builder", "note content is not valid UTF-8", nullptr},
      {{"x", too_long, "", ""},
       "builder",
       "note title must be one line of at most 200 characters",
       nullptr},
      {{"x", "two\nlines", "", ""},
       "builder",
       "note title must be one line of at most 200 characters",
       nullptr},
      {{"x", "cr\r", "", ""},
       "builder",
       "note title must be one line of at most 200 characters",
       nullptr},
      {{"x", "", "Decision", ""}, "builder", "invalid note type \"Decision\"", nullptr},
      {{"x", "", "", "01arz3ndektsv4rrffq69g5fav"},
       "builder",
       "supersedes: unsafe path: invalid record ID",
       &kErrUnsafePath},
      {{"x", "", "", std::string(kOtherID)},
       "builder",
       "supersedes: record not found",
       &kErrRecordNotFound},
  };
  ASSERT_TRUE(fs::create_directories(Root() + "/notes"));
  // Called for its reset alone: whatever was raised during the setup must not count against the
  // refused notes.
  Raised();
  for (const Case& c : cases) {
    auto id = store_->notes().AddNote(kWorkspace, c.input, c.actor);
    ASSERT_FALSE(id) << c.error;
    EXPECT_TRUE(id.error().message().starts_with(c.error)) << id.error().message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(id.error(), *c.sentinel)) << c.error;
    }
  }
  // Checked once after all cases, so a single stray file from any of them would show.
  EXPECT_EQ(Files("notes"), 0u);
  EXPECT_FALSE(Raised());
  EXPECT_TRUE(Events().empty());

  // Workspace errors come from resolving the workspace.
  auto missing = store_->notes().AppendNote("other", "x", "builder");
  ASSERT_FALSE(missing);
  // "other" is a valid name without a workspace and gives the not-found sentinel; "Other" further
  // down fails already on the form of the name.
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
  auto invalid = store_->notes().AppendNote("Other", "x", "builder");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("invalid workspace: "));
}

TEST_F(RecordsTest, ListNotesByTypeAndSince) {
  // The listing is ordered by ID, so the expected orders below hold only if IDs rise in the order
  // of creation, even within one millisecond, as notes are written here in quick succession.
  const std::string plain = Note("plain");
  const std::string decision =
      *store_->notes().AddNote(kWorkspace, {"chose", "", "decision", ""}, "a1");
  // A note written by hand without a type counts as a plain note.
  const std::string untyped = store_->newID();
  // Written past the store, with an ID taken between the two typed notes, so it must sort between
  // them.
  Write("notes/" + untyped + ".md", "---\nid: " + untyped + "\nkind: note\n---\nby hand\n");
  const std::string handover =
      *store_->notes().AddNote(kWorkspace, {"over", "", "handover", ""}, "a1");

  // The bound is exclusive: since the ID of the decision, only the two later notes are left and
  // the decision itself is not. Both filters apply together, so "note" with that bound leaves just
  // the untyped one. A type that no note has gives an empty list and no error.
  struct Case {
    std::string type;
    std::string since;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {plain, decision, untyped, handover}},
      {"note", "", {plain, untyped}},
      {"decision", "", {decision}},
      {"unknown", "", {}},
      {"", decision, {untyped, handover}},
      {"note", decision, {untyped}},
      {"", "2000-01-01T00:00:00Z", {plain, decision, untyped, handover}},
      {"", "2100-01-01T00:00:00Z", {}},
  };
  for (const Case& c : cases) {
    auto got = store_->notes().ListNotesSince(kWorkspace, c.type, c.since);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const RecordSummary& n : *got) ids.push_back(n.ID);
    EXPECT_EQ(ids, c.want) << c.type << " " << c.since;
  }
  auto all = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // Second by ID, as it was the second note written.
  const RecordSummary& d = (*all)[1];
  EXPECT_EQ(d.Path, "notes/" + decision + ".md");
  EXPECT_EQ(d.Kind, "note");
  EXPECT_EQ(d.Author, "a1");
  EXPECT_EQ(d.CreatedAt, kT0);
  EXPECT_EQ(d.Type, "decision");
  EXPECT_EQ(d.FirstLine, "chose");
  // The hash covers the whole file with its front matter, not only the body.
  EXPECT_EQ(d.Hash, contentHash(Read(d.Path)));

  auto bad = store_->notes().ListNotesSince(kWorkspace, "", "soon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "since must be a note ID or an RFC 3339 time: \"soon\"");
}

// Three kinds of stray entry, two outcomes: files without ".md" and folders are passed over, while
// a Markdown file with an invalid name is also logged.
TEST_F(RecordsTest, ListingSkipsFoldersOtherFilesAndStrayMarkdown) {
  const std::string id = Note("kept");
  Write("notes/notes.txt", "not a record");
  // The folder bears a perfectly valid record file name, so only the check for a regular file can
  // keep it out.
  ASSERT_TRUE(fs::create_directories(Root() + "/notes/" + std::string(kOtherID) + ".md"));
  auto listed = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);

  // A Markdown file that is no record is left out of the listing (and logged once), never
  // failing it.
  Write("notes/readme.md", "# notes\n");
  // Set up after the stray file is written and before the listing, so the one expected line comes
  // from the listing below.
  testing::LogCapture log;
  auto stray = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(stray) << stray.error().message();
  ASSERT_EQ(stray->size(), 1u);
  EXPECT_EQ((*stray)[0].ID, id);
  EXPECT_EQ(log.Count("store record skipped workspace=ws file=\"notes/readme.md\" "
                      "error=inspect note record \"readme.md\": unsafe path: invalid record ID"),
            1u);
}

// The newest notes alone: the same summaries as the whole listing's last ones, newest first,
// without reading the older files (an unreadable old note does not spoil them).
TEST_F(RecordsTest, NewestNotesReadOnlyTheNewest) {
  // Written in rising ID order, so ids[4] is the newest.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Note("note " + std::to_string(i)));
  auto all = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(all) << all.error().message();
  // A limit of 0 gives nothing, and a limit above the number of notes gives them all without an
  // error.
  struct Case {
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {2, {ids[4], ids[3]}},
      {5, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {9, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const Case& c : cases) {
    auto newest = store_->notes().ListNewestNotes(kWorkspace, c.limit);
    ASSERT_TRUE(newest) << newest.error().message();
    std::vector<std::string> got;
    for (const RecordSummary& n : *newest) got.push_back(n.ID);
    EXPECT_EQ(got, c.want) << c.limit;
  }
  auto two = store_->notes().ListNewestNotes(kWorkspace, 2);
  ASSERT_TRUE(two);
  const RecordSummary& n = (*two)[0];
  // The full listing rises by ID, so its last entry is the first of the newest ones. The hash in
  // the comparison shows that both read the same file content.
  const RecordSummary& same = all->back();
  EXPECT_EQ(std::tie(n.Path, n.Author, n.CreatedAt, n.FirstLine, n.Hash),
            std::tie(same.Path, same.Author, same.CreatedAt, same.FirstLine, same.Hash));

  // A note that is no readable record is left out of both, as from every listing.
  Write("notes/" + ids[0] + ".md", "---\nid: 01ARZ3NDEKTSV4RRFFQ69G5FAV\n---\nnot this one\n");
  // The oldest file now names another ID in its front matter than in its file name, so it no
  // longer counts as a record and four of five are left.
  auto without = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(without->size(), 4u);
  auto three = store_->notes().ListNewestNotes(kWorkspace, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  // The limit reaches the spoiled note here, unlike with 3: it is left out, nothing takes its
  // place, and the list ends with ids[1].
  auto five = store_->notes().ListNewestNotes(kWorkspace, 5);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->size(), 4u);
  EXPECT_EQ(five->back().ID, ids[1]);
}

// A direct read reports what is wrong with a file, while the listing of the same folder quietly
// leaves it out; both are checked for each bad file.
TEST_F(RecordsTest, RecordReadsCheckTheFile) {
  const std::string id = std::string(kOtherID);
  // Missing front matter, or front matter without id or kind, is accepted; only values that
  // contradict the file name or the folder are refused.
  struct Case {
    std::string content;  // written as memories/<id>.md; "" makes a link instead
    std::string error;    // "" when the read succeeds
  } cases[] = {
      {"just a body\n", ""},
      {"---\nauthor: a1\n---\nbody\n", ""},
      {"---\nid: " + id + "\nkind: memory\n---\nbody\n", ""},
      {"---\nkind: note\n---\nbody\n", "record kind \"note\" does not match \"memory\""},
      {"---\nid: 01BX5ZZKBKACTAV9WEVGEMMVRZ\n---\nbody\n",
       "unsafe path: record ID does not match filename"},
      {"---\nid: x\nbody\n", "invalid frontmatter: missing closing delimiter"},
      {"bad \xfe\n", "record content is not valid UTF-8"},
      {"", "unsafe path: record is not a regular file"},
  };
  const std::string path = Root() + "/memories/" + id + ".md";
  for (const Case& c : cases) {
    // Clears the file of the round before, since a link cannot be created over an existing entry.
    // On the first round there is nothing to remove, which is no error.
    fs::remove(path);
    if (c.content.empty()) {
      Write("elsewhere.md", "---\nkind: memory\n---\nbody\n");
      // The target is a valid memory in itself, so the refusal can only be due to the link.
      fs::create_symlink(Root() + "/elsewhere.md", path);
    } else {
      Write("memories/" + id + ".md", c.content);
    }
    auto got = store_->notes().ReadMemory(kWorkspace, id);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Holds also for the files that carry no id or kind: the ID comes from the file name and the
      // kind from the folder.
      EXPECT_EQ(got->ID, id);
      EXPECT_EQ(got->Kind, "memory");
      EXPECT_EQ(got->Path, "memories/" + id + ".md");
      EXPECT_EQ(got->Hash, contentHash(c.content));
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
      // The listing leaves it out instead of failing for the whole folder.
      auto listed = store_->notes().ListMemories(kWorkspace);
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_TRUE(listed->empty()) << c.error;
    }
  }
  fs::remove(path);
  auto missing = store_->notes().ReadMemory(kWorkspace, id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrRecordNotFound));
  // An ID that would lead out of the folder is refused for its form, not reported as a missing
  // record.
  auto bad_id = store_->notes().ReadNote(kWorkspace, "../overview");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "unsafe path: invalid record ID");
}

// ---- memories ----

TEST_F(RecordsTest, MemoryLifecycle) {
  // Creates, updates and deletes one memory under three actors, with refused calls in between that
  // must change neither the file nor the events.
  const std::string id = Memory("Deploys need the VPN\ndetails\n", "a1");
  const std::string created = Read("memories/" + id + ".md");
  EXPECT_EQ(created, "---\nid: " + id + "\nkind: memory\nauthor: a1\ncreated_at: " +
                         std::string(kT0Quoted) + "\n---\nDeploys need the VPN\ndetails\n");

  // Midnight at +02:00 is 22:00 UTC on the day before, which is how updated_at must appear in the
  // file.
  SetTime("2026-03-05T00:00:00+02:00");
  auto hash = store_->notes().UpdateMemory(kWorkspace, id, "Deploys need the VPN and a key\n",
                                           contentHash(created), "a2");
  ASSERT_TRUE(hash) << hash.error().message();
  const std::string updated = Read("memories/" + id + ".md");
  // The update adds its own two keys and keeps the author and creation time of the first version.
  EXPECT_EQ(updated, "---\nid: " + id +
                         "\nkind: memory\nauthor: a1\ncreated_at: " + std::string(kT0Quoted) +
                         "\nupdated_by: a2\nupdated_at: \"2026-03-04T22:00:00Z\"\n---\n"
                         "Deploys need the VPN and a key\n");
  EXPECT_EQ(*hash, contentHash(updated));

  // An update from the old version, and deletes without the current hash, are refused.
  auto stale = store_->notes().UpdateMemory(kWorkspace, id, "lost", contentHash(created), "a3");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "document changed since it was opened");
  // An empty hash does not mean "delete whatever is there": it conflicts with an existing memory
  // just as an old hash does.
  for (const std::string& expected : {std::string(), contentHash(created)}) {
    auto refused = store_->notes().DeleteMemory(kWorkspace, id, expected, "a3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "document changed since it was opened: memories/" + id +
                  ".md changed since you read it; read it again and retry");
    EXPECT_TRUE(base::Is(refused.error(), kErrEditConflict));
  }
  EXPECT_EQ(Read("memories/" + id + ".md"), updated);

  auto listed = store_->notes().ListMemories(kWorkspace);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].UpdatedBy, "a2");
  EXPECT_EQ((*listed)[0].FirstLine, "Deploys need the VPN and a key");

  ASSERT_TRUE(store_->notes().DeleteMemory(kWorkspace, id, *hash, "a3"));
  EXPECT_FALSE(Exists("memories/" + id + ".md"));
  // With the file gone, the same hash gives not found and not an edit conflict, so a caller can
  // tell the two apart.
  auto gone = store_->notes().DeleteMemory(kWorkspace, id, *hash, "a3");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrRecordNotFound));

  // One event for each successful call, in order; the refused ones leave none. The deletion
  // carries no body and no link, as there is no file left to point to.
  struct Want {
    std::string kind, agent, summary, body, link;
  } want[] = {
      {"memory", "a1", "a1 added a memory: Deploys need the VPN", "Deploys need the VPN\ndetails\n",
       "memories/" + id + ".md"},
      {"memory", "a2", "a2 updated memories/" + id + ".md", "Deploys need the VPN and a key\n",
       "memories/" + id + ".md"},
      {"memory", "a3", "a3 deleted memory " + id, "", ""},
  };
  const std::vector<Event> events = Events();
  // Must stop the test on a mismatch, because the loop indexes want by the position in events.
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, want[i].kind);
    EXPECT_EQ(events[i].Agent, want[i].agent);
    EXPECT_EQ(events[i].Summary, want[i].summary);
    EXPECT_EQ(events[i].Body, want[i].body);
    EXPECT_EQ(events[i].Link, want[i].link);
  }
}

TEST_F(RecordsTest, MemoryEdgeCases) {
  // An update of an ID without a file, from no version, makes the memory with no author.
  const std::string id = store_->newID();
  auto made = store_->notes().UpdateMemory(kWorkspace, id, "new\n", "", "a1");
  ASSERT_TRUE(made) << made.error().message();
  // There was no earlier version to take an ID, author or creation time from, so id is written
  // empty and the other two are absent.
  EXPECT_EQ(Read("memories/" + id + ".md"),
            "---\nid: \"\"\nkind: memory\nupdated_by: a1\nupdated_at: " + std::string(kT0Quoted) +
                "\n---\nnew\n");
  auto read = store_->notes().ReadMemory(kWorkspace, id);
  ASSERT_TRUE(read);
  // The empty id in the file does not count as a mismatch; the file name supplies the ID.
  EXPECT_EQ(read->ID, id);
  EXPECT_EQ(read->Author, "");

  // The calls run while the table is being built, from top to bottom, before any result is
  // checked. The first one has both a bad ID and a bad actor and must report the ID, which pins
  // the order of the checks. The third passes the current hash, so that only its content is at
  // fault.
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string error;
  } cases[] = {
      {"update bad ID", store_->notes().UpdateMemory(kWorkspace, "nope", "x", "", "bad actor"),
       "unsafe path: invalid record ID"},
      {"update bad actor", store_->notes().UpdateMemory(kWorkspace, id, "x", "", "Bad"),
       "invalid trusted actor: "},
      {"update not UTF-8", store_->notes().UpdateMemory(kWorkspace, id, "\xc3", *made, "a1"),
       "content is not valid UTF-8"},
      {"create not UTF-8", store_->notes().CreateMemory(kWorkspace, "\xc3", "a1"),
       "memory content is not valid UTF-8"},
      {"create bad actor", store_->notes().CreateMemory(kWorkspace, "x", ""),
       "invalid trusted actor: "},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().message().starts_with(c.error)) << c.got.error().message();
  }

  // A memory that is a link is refused on delete; a workspace without the folder has none.
  const std::string link_id = store_->newID();
  fs::create_symlink(Root() + "/overview.md", Root() + "/memories/" + link_id + ".md");
  // The empty hash would be a conflict for an ordinary memory; the link must be refused for what
  // it is.
  auto link = store_->notes().DeleteMemory(kWorkspace, link_id, "", "a1");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "unsafe path: memory is not a regular file");
  fs::remove_all(Root() + "/memories");
  auto none = store_->notes().DeleteMemory(kWorkspace, id, "", "a1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrRecordNotFound));
  // A failed delete must not bring the folder back.
  EXPECT_FALSE(Exists("memories"));
}

// ---- overview and rules ----

TEST_F(RecordsTest, OverviewNeedsTheCurrentHash) {
  // An empty expected hash is accepted for this first write; the same call is a conflict once the
  // overview has content, so two agents cannot both write the first version.
  auto first = store_->notes().UpdateOverview(kWorkspace, "# Project\n", "", "a1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Read("overview.md"), "# Project\n");
  EXPECT_EQ(*first, contentHash("# Project\n"));
  auto doc = store_->notes().ReadOverview(kWorkspace);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Hash, *first);
  // Plain Markdown without front matter yields no fields.
  EXPECT_TRUE(doc->Fields.empty());

  auto again = store_->notes().UpdateOverview(kWorkspace, "# Other\n", "", "a2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "document changed since it was opened: overview.md changed since you read it; read "
            "it again and retry");
  // Passes the current hash, so the invalid byte is the only reason left to refuse it.
  auto bad = store_->notes().UpdateOverview(kWorkspace, "\x80", *first, "a2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "overview content is not valid UTF-8");
  ASSERT_TRUE(store_->notes().UpdateOverview(kWorkspace, "# Project v2\n", *first, "a2"));

  const std::vector<Event> events = Events();
  // Four updates were tried and two succeeded; only those are recorded.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Kind, "document");
  EXPECT_EQ(events[1].Summary, "a2 updated the overview");
  EXPECT_EQ(events[1].Body, "# Project v2\n");
  EXPECT_EQ(events[1].Link, "overview.md");
}

// Follows a rule from creation to deletion, naming it by stem or by file name in turn, since both
// must reach the same file.
TEST_F(RecordsTest, RuleLifecycle) {
  // The heading must name the rule without its number: "tooling" for "30-tooling". Any other
  // heading is refused below.
  constexpr std::string_view kContent =
      "# palvero workspace rule: tooling\nUse the build script.\n";
  // Created from no version, with the folder; by stem or by file name.
  auto hash = store_->notes().UpdateRule(kWorkspace, "30-tooling", kContent, "", "a1");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(Read("rules/30-tooling.md"), kContent);
  EXPECT_EQ(*hash, contentHash(kContent));
  for (std::string_view name : {"30-tooling", "30-tooling.md"}) {
    auto doc = store_->notes().ReadRule(kWorkspace, name);
    ASSERT_TRUE(doc) << name;
    EXPECT_EQ(doc->Path, "rules/30-tooling.md");
    EXPECT_EQ(doc->Body, kContent);
  }

  // As in the memory cases, the calls run while the table is built. The empty hash asks for a new
  // rule, so the first case is a conflict with the existing file; the heading and UTF-8 cases pass
  // the current hash to get past that check.
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string error;
  } cases[] = {
      {"exists", store_->notes().UpdateRule(kWorkspace, "30-tooling.md", kContent, "", "a2"),
       "document changed since it was opened: rules/30-tooling.md changed since you read it; "
       "read it again and retry"},
      {"heading", store_->notes().UpdateRule(kWorkspace, "30-tooling", "# tooling\n", *hash, "a2"),
       "rule content must begin with \"# palvero workspace rule: tooling\""},
      {"name", store_->notes().UpdateRule(kWorkspace, "Tooling", kContent, "", "a2"),
       "unsafe path: invalid rule name"},
      {"utf8", store_->notes().UpdateRule(kWorkspace, "30-tooling", "\xff", *hash, "a2"),
       "rule content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }

  // Both listings: the details only of files with valid rule names.
  Write("rules/Notes.md", "stray\n");
  // The blank line and the spaces are there on purpose: the first line shown must be the first
  // non-blank one, trimmed, while the hash must be that of the untouched bytes.
  Write("rules/00-core.md", "\n  # palvero workspace rule: core  \n");
  auto names = store_->notes().ListRules(kWorkspace);
  ASSERT_TRUE(names);
  // Plain byte order, where digits come before capitals. This listing keeps Notes.md, which the
  // detailed one drops because its name is no valid rule name.
  EXPECT_EQ(*names, (std::vector<std::string>{"00-core.md", "30-tooling.md", "Notes.md"}));
  auto details = store_->notes().ListRuleDetails(kWorkspace);
  ASSERT_TRUE(details) << details.error().message();
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0],
            (RuleSummary{"00-core", "rules/00-core.md", "# palvero workspace rule: core",
                         contentHash("\n  # palvero workspace rule: core  \n")}));
  EXPECT_EQ((*details)[1].Name, "30-tooling");

  auto missing = store_->notes().DeleteRule(kWorkspace, "40-style", "", "a2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rule not found: 40-style.md");
  EXPECT_TRUE(base::Is(missing.error(), kErrRuleNotFound));
  auto unhashed = store_->notes().DeleteRule(kWorkspace, "30-tooling", "", "a2");
  ASSERT_FALSE(unhashed);
  EXPECT_TRUE(base::Is(unhashed.error(), kErrEditConflict));
  // A folder with a valid rule file name, to show that the name alone is not enough for a delete.
  ASSERT_TRUE(fs::create_directories(Root() + "/rules/50-dir.md"));
  auto folder = store_->notes().DeleteRule(kWorkspace, "50-dir", "", "a2");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "unsafe path: rule is not a regular file");

  ASSERT_TRUE(store_->notes().DeleteRule(kWorkspace, "30-tooling.md", *hash, "a2"));
  EXPECT_FALSE(Exists("rules/30-tooling.md"));
  const std::vector<Event> events = Events();
  // The files written directly and the refused calls record nothing, which leaves the one update
  // and the one deletion.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "rule");
  EXPECT_EQ(events[0].Summary, "a1 updated rule 30-tooling.md");
  EXPECT_EQ(events[0].Body, kContent);
  EXPECT_EQ(events[0].Link, "rules/30-tooling.md");
  EXPECT_EQ(events[1].Kind, "rule");
  EXPECT_EQ(events[1].Summary, "a2 deleted rule 30-tooling.md");
  EXPECT_EQ(events[1].Body, "");
  EXPECT_EQ(events[1].Link, "");

  // Without a rules folder there are no details, and a read finds no file.
  fs::remove_all(Root() + "/rules");
  auto empty = store_->notes().ListRuleDetails(kWorkspace);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Reading a missing rule gives the general not-exist error, whereas deleting one gives the
  // rule's own sentinel.
  auto gone = store_->notes().ReadRule(kWorkspace, "00-core");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error()));
}

// ---- JSON forms ----

TEST(RecordJSON, KeysInOrderWithEmptyOptionalsLeftOut) {
  // Filled in two steps: first with the optional fields empty, to show their keys vanish, then
  // with them set, to show where each key stands.
  Record r;
  r.ID = std::string(kOtherID);
  r.Path = "notes/" + r.ID + ".md";
  r.Kind = "note";
  r.Author = "a1";
  r.Type = "note";
  r.Hash = "ab";
  EXPECT_EQ(base::json::Write(RecordSummaryJSON(r)),
            "{\"id\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"path\":\"notes/"
            "01ARZ3NDEKTSV4RRFFQ69G5FAV.md\",\"kind\":\"note\",\"author\":\"a1\",\"type\":"
            "\"note\",\"hash\":\"ab\"}");
  r.CreatedAt = "t1";
  r.UpdatedBy = "a2";
  r.UpdatedAt = "t2";
  r.Title = "T";
  r.Supersedes = "S";
  r.FirstLine = "F";
  // The content key is written even when the body is empty, unlike the optional summary keys.
  EXPECT_EQ(base::json::Write(RecordJSON(r)),
            "{\"id\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"path\":\"notes/"
            "01ARZ3NDEKTSV4RRFFQ69G5FAV.md\",\"kind\":\"note\",\"author\":\"a1\",\"created_at\":"
            "\"t1\",\"updated_by\":\"a2\",\"updated_at\":\"t2\",\"title\":\"T\",\"type\":\"note\","
            "\"supersedes\":\"S\",\"first_line\":\"F\",\"hash\":\"ab\",\"content\":\"\"}");
  // For a rule, first_line stays in place even when empty, while a record leaves it out.
  EXPECT_EQ(base::json::Write(RuleSummaryJSON({"core", "rules/core.md", "", "h"})),
            "{\"name\":\"core\",\"path\":\"rules/core.md\",\"first_line\":\"\",\"hash\":\"h\"}");
}

// ---- concurrency ----

// Agents edit one memory from the versions they last saw: every success returns the hash of
// exactly the bytes it wrote, and two edits from one version never both succeed.
TEST_F(RecordsTest, ConcurrentMemoryEditsReturnTheirOwnVersion) {
  const std::string id = Memory("v0\n", "a0");
  const std::string path = "memories/" + id + ".md";
  // 6 threads of 40 rounds make 240 attempts on one file, many of which may lose to another edit.
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // Guards the two maps below; failures is atomic because it is counted outside this lock.
  std::mutex mu;
  std::map<std::string, int> wins_per_base;    // base hash -> successful edits from it
  std::map<std::string, std::string> body_of;  // returned hash -> body written
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      const std::string actor = "a" + std::to_string(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        auto doc = store_->documents().ReadDocument(kWorkspace, path);
        if (!doc) {
          ++failures;
          continue;
        }
        // Actor and round make each body unique, so no two edits produce the same bytes and a hash
        // stands for a single write.
        const std::string body = actor + " round " + std::to_string(i) + "\n";
        auto hash = store_->notes().UpdateMemory(kWorkspace, id, body, doc->Hash, actor);
        if (!hash) {
          // Losing to another edit is expected and simply ends the round; any other error is a
          // failure.
          if (!base::Is(hash.error(), kErrEditConflict)) ++failures;
          continue;
        }
        // Taken only after the update, so that the edits themselves run against each other
        // unhindered.
        std::lock_guard lock(mu);
        ++wins_per_base[doc->Hash];
        body_of[*hash] = body;
      }
    });
  }
  // After the joins no thread touches the maps, so they are read without the lock.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Two wins from one base would mean that one edit overwrote the other without having seen it.
  for (const auto& [base_hash, wins] : wins_per_base) EXPECT_EQ(wins, 1) << base_hash;
  // Rebuild the bytes of each returned version: the clock is fixed, so only the editor and
  // the body vary.
  for (const auto& [hash, body] : body_of) {
    // The body starts with its editor: "a3 round 7" gives "a3", which is also the updated_by of
    // that version.
    const std::string actor = body.substr(0, body.find(' '));
    const std::string bytes =
        "---\nid: " + id + "\nkind: memory\nauthor: a0\ncreated_at: " + std::string(kT0Quoted) +
        "\nupdated_by: " + actor + "\nupdated_at: " + std::string(kT0Quoted) + "\n---\n" + body;
    // Had the hash been read back from the file after the write, it could belong to a later
    // writer's version and would not match these bytes.
    EXPECT_EQ(hash, contentHash(bytes)) << body;
  }
}

}  // namespace
}  // namespace palvero::store
