// The in-memory indexes of notes, memories and inboxes against reading every file: generated
// workspaces changed through the store and by hand between the calls (files changed in
// place, added, removed, renamed, touched, whole folders removed or moved), and every answer
// compared with the full reading, order and catch-up marks included.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "store/scan_access.h"
#include "store/store_test_util.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// With three names, authors, senders and recipients repeat often, so a run keeps changing the same
// three inboxes instead of spreading over many.
constexpr std::string_view kAgents[] = {"ana", "bo", "cy"};
// Words of mixed case and script, with punctuation inside; the queries take whole words,
// pieces of them and other cases.
constexpr std::string_view kWords[] = {
    "Alpha", "beta",    "GAMMA",  "Über",  "straße", "naïve", "x",     "ab",    "abc",
    "a",     "foo.bar", "日本語", "ǅemal", "İstan",  "ΣΟΦΙΑ", "delta", "Delta", "release-1.2",
};
// Some queries are pieces of one word: "lph" lies inside "Alpha", "o.b" inside "foo.bar", "本" is
// one character of "日本語". Simple case mapping keeps ß as one character, so "ss" is not part of
// "straße". No expected hits are written down; the test asks only that both ways of answering
// agree.
constexpr std::string_view kQueries[] = {
    "alpha",   "ALPHA beta", "lph", "über", "ÜBER",  "straße",  "ss",    "a",
    "ab c",    "b",          "o.b", "本",   "ǆ",     "i̇",       "σοφια", "delta",
    "x delta", "1.2",        "zzz", "e",    "naïve", "GAMMA x", "a a",
};
constexpr std::string_view kSeparators[] = {" ", "\n", "\t", "  ", "\n\n", ", ", "\r\n"};
// Equal instants written differently, fractions, an offset, and texts that are no time.
constexpr std::string_view kDates[] = {
    "2026-01-01T00:00:00Z",
    "2026-01-01T01:00:00+01:00",
    "2026-01-01T00:00:00.5Z",
    "2026-02-03T10:00:00Z",
    "2025-12-31T23:59:59.999Z",
    "yesterday",
    "",
    "2026-02-03T10:00:00Z",
};
// Two of the six draws are empty. HandRecord then writes no type line, and the same list supplies
// the type argument of AddNote and of the searches.
constexpr std::string_view kTypes[] = {"", "", "note", "decision", "handover", "change"};

// Each instance runs from one seed, its test parameter. The changes and the questions draw from
// the same generator, so a new draw anywhere shifts every later choice of that seed.
class IndexFixture : public StoreFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The span must not be empty: size() - 1 would wrap round to the largest size_t. Callers name T
  // themselves because an array argument does not let the compiler deduce it.
  template <typename T>
  T Pick(std::span<const T> from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  std::string_view Agent() { return Pick<std::string_view>(kAgents); }
  // The draw is 0 to 99, so Chance(30) holds for 0 to 29, Chance(0) never and Chance(100) always.
  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Both ends are included: Upto(4) has five outcomes. Picking an index therefore passes size - 1,
  // and a choice among n cases passes n - 1.
  int Upto(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

  std::string Text() {
    std::string out;
    // One to eleven words, so the text is never empty.
    const int n = 1 + Upto(10);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += Pick<std::string_view>(kSeparators);
      out += Pick<std::string_view>(kWords);
    }
    if (Chance(30)) out += "\n";
    return out;
  }

  std::string Path(std::string_view rel) const { return Root() + "/" + std::string(rel); }
  // The record files of a folder as they are on disk now.
  std::vector<std::string> Files(std::string_view folder) const {
    std::vector<std::string> out;
    // A folder that is missing or cannot be opened gives an empty list through ec instead of an
    // exception; the changes below remove and move these folders, so this happens in a normal run.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Path(folder), ec)) {
      out.push_back(std::string(folder) + "/" + e.path().filename().string());
    }
    // Directory order is up to the file system. Sorted, the same number drawn picks the same entry
    // for the same set of names.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Any entry may come back, including a folder, a link or a name without ".md", so a caller must
  // not take it for a readable record. An empty result means there was nothing to pick.
  std::string AnyFile(std::string_view folder) {
    std::vector<std::string> files = Files(folder);
    if (files.empty()) return "";
    return files[static_cast<size_t>(Upto(static_cast<int>(files.size()) - 1))];
  }

  // A record file as a person may write it: the fields in any state, the ID right or not.
  std::string HandRecord(std::string_view id, std::string_view kind) {
    std::string out = "---\n";
    if (Chance(85)) out += "id: " + std::string(id) + "\n";
    if (Chance(70)) out += "kind: " + std::string(kind) + "\n";
    if (Chance(80)) out += "author: " + std::string(Agent()) + "\n";
    const std::string_view created = Pick<std::string_view>(kDates);
    // The empty date stands for a record without created_at. "yesterday" is written like the
    // others, so some records carry a time that does not parse.
    if (!created.empty()) out += "created_at: \"" + std::string(created) + "\"\n";
    if (Chance(30)) out += "updated_at: \"" + std::string(Pick<std::string_view>(kDates)) + "\"\n";
    if (Chance(40)) out += "title: " + std::string(Pick<std::string_view>(kWords)) + " note\n";
    if (kind == kNoteKind && Chance(50)) {
      const std::string_view type = Pick<std::string_view>(kTypes);
      if (!type.empty()) out += "type: " + std::string(type) + "\n";
    }
    out += "---\n" + Text();
    if (Chance(4)) out += "\xff";  // not UTF-8: passed over
    // This replaces the whole record with front matter that is not valid YAML, the bracket never
    // being closed. The draws above were made already, so the generator moves on as for any other
    // record.
    if (Chance(3)) out = "---\nid: [unclosed\n---\nbody\n";
    return out;
  }

  void Overwrite(const std::string& path, std::string_view bytes) {
    // In place, as an editor saving over the file does (no rename).
    if (!fs::is_regular_file(fs::symlink_status(path))) return;
    // The write goes through the existing directory entry, so the folder itself shows no change
    // and only the file's own size and times can tell. The check above does not follow links, so a
    // link is left alone and its target is not rewritten through it.
    auto fd = os::OpenWrite(path, 0644);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(os::Truncate(fd->get(), 0));
    ASSERT_TRUE(os::WriteAll(fd->get(), bytes));
  }

  // One change, through the store or by hand.
  void Change() {
    // The outcome of the file operations is not looked at. A rename of a missing folder, for
    // example, changes nothing, and Compare then judges whatever state is on disk.
    std::error_code ec;
    const std::string ws(kWorkspace);
    // Draws 0 to 22, and the cases sharing a body set the weights: three numbers add a note, one
    // creates a memory, and 20 to 22 reach the default, so a catch-up comes in 3 of 23 changes.
    switch (Upto(22)) {
      case 0:
      case 1:
      case 2: {
        NoteInput in;
        in.Content = Text();
        if (Chance(50)) in.Title = std::string(Pick<std::string_view>(kWords));
        in.Type = std::string(Pick<std::string_view>(kTypes));
        (void)store_->notes().AddNote(ws, in, Agent());
        break;
      }
      case 3:
        (void)store_->notes().CreateMemory(ws, Text(), Agent());
        break;
      case 4:
      case 5: {
        // The memory to change is taken from the full reading, not from the index, so the choice
        // does not rest on the answers under test. It also supplies the hash that belongs to the
        // file as it is now, after any edit by hand.
        auto memories = ScanAccess::ScanRecords(*store_, ws, kMemoriesDir, kMemoryKind);
        if (!memories || memories->empty()) break;
        const RecordSummary& m =
            (*memories)[static_cast<size_t>(Upto(static_cast<int>(memories->size()) - 1))];
        if (Chance(70)) {
          (void)store_->notes().UpdateMemory(ws, m.ID, Text(), m.Hash, Agent());
        } else {
          (void)store_->notes().DeleteMemory(ws, m.ID, m.Hash, Agent());
        }
        break;
      }
      case 6:
      case 7: {
        const bool note = Chance(70);
        const std::string id = store_->newID();
        Write(std::string(note ? "notes/" : "memories/") + id + ".md",
              HandRecord(id, note ? kNoteKind : kMemoryKind));
        break;
      }
      case 8:
      case 9: {
        const std::string file = AnyFile(Chance(60) ? kNotesDir : kMemoriesDir);
        if (file.empty()) break;
        const bool note = file.starts_with("notes/");
        // stem() drops only the last extension, so a file renamed to "ID.md.txt" gives "ID.md" as
        // its id. For a record under a new name, the id written here follows the name again.
        const std::string id = fs::path(file).stem().string();
        Overwrite(Path(file), HandRecord(id, note ? kNoteKind : kMemoryKind));
        break;
      }
      case 10: {
        const std::string file = AnyFile(Chance(60) ? kNotesDir : kMemoriesDir);
        // An entry may be a folder with a record's name, which remove_all takes as well. For a
        // link it removes the link and not the file it leads to.
        if (!file.empty()) fs::remove_all(Path(file), ec);
        break;
      }
      case 11: {
        // Renamed: to another record name (its ID then differs from its front matter), away
        // from ".md", or back.
        const std::string folder(Chance(60) ? kNotesDir : kMemoriesDir);
        const std::string file = AnyFile(folder);
        if (file.empty()) break;
        std::string to;
        if (file.ends_with(".txt")) {
          to = file.substr(0, file.size() - 4) + ".md";
        } else if (Chance(50)) {
          to = file + ".txt";
        } else {
          to = folder + "/" + store_->newID() + ".md";
        }
        fs::rename(Path(file), Path(to), ec);
        break;
      }
      case 12: {
        // Touched: the times change, the content does not.
        const std::string file = AnyFile(Chance(60) ? kNotesDir : kMemoriesDir);
        if (file.empty()) break;
        fs::last_write_time(Path(file), fs::file_time_type::clock::now(), ec);
        break;
      }
      case 13: {
        // Entries that are no records: a bad name, a folder and a link of record names.
        const std::string folder(Chance(60) ? kNotesDir : kMemoriesDir);
        // The folder may have been removed or moved away by an earlier change, and the entries
        // below need a place to go.
        fs::create_directories(Path(folder), ec);
        switch (Upto(2)) {
          case 0:
            // The name is no record ID, but the body holds a word that the queries "alpha" and
            // "lph" find. If only one of the two ways took this file for a record, a search could
            // show it.
            Write(folder + "/not-an-id.md", "---\nid: x\n---\nhello alpha\n");
            break;
          case 1:
            fs::create_directory(Path(folder + "/" + store_->newID() + ".md"), ec);
            break;
          default: {
            const std::string target = AnyFile(folder);
            if (!target.empty()) {
              // The link holds the bare file name, resolved in the link's own folder, so it still
              // leads to its neighbour after the whole folder is moved away and back.
              fs::create_symlink(fs::path(target).filename(),
                                 Path(folder + "/" + store_->newID() + ".md"), ec);
            }
          }
        }
        break;
      }
      case 14: {
        // A whole folder removed, or moved away and back in two changes.
        const std::string folder(Chance(50) ? kNotesDir : kMemoriesDir);
        if (fs::exists(Path(folder + ".away"))) {
          // Records may have been written into a new folder since the move. They are removed
          // first, because a folder cannot be renamed onto one that has entries; the old files
          // then return with their old names and times.
          fs::remove_all(Path(folder), ec);
          fs::rename(Path(folder + ".away"), Path(folder), ec);
        } else if (Chance(30)) {
          fs::remove_all(Path(folder), ec);
        } else {
          fs::rename(Path(folder), Path(folder + ".away"), ec);
        }
        break;
      }
      case 15:
      case 16: {
        const std::string_view to = Agent();
        (void)store_->messages().postMessage(ws, to, "", Chance(20) ? "urgent" : "", Text(),
                                             Agent(), "");
        break;
      }
      case 17: {
        const std::string_view agent = Agent();
        // As with the memories, the message comes from reading the files and not from the inbox
        // list under test.
        auto inbox = ScanAccess::ScanInbox(*store_, ws, agent);
        if (!inbox || inbox->empty()) break;
        (void)store_->messages().AcknowledgeMessage(ws, inbox->front().ID, agent);
        break;
      }
      case 18: {
        const std::string dir = "inbox/" + std::string(Agent());
        const std::string file = AnyFile(dir);
        // Four changes to one inbox by hand: a message added, one overwritten with broken or empty
        // front matter, one removed, and the whole inbox folder removed. The second and third do
        // nothing when the inbox is empty.
        switch (Upto(3)) {
          case 0:
            Write(dir + "/" + store_->newID() + ".md",
                  "---\nsender: " + std::string(Agent()) + "\nkind: info\n---\n" + Text());
            break;
          case 1:
            if (!file.empty())
              Overwrite(Path(file), Chance(20) ? "---\n[\n---\n" : "---\n---\n" + Text());
            break;
          case 2:
            if (!file.empty()) fs::remove(Path(file), ec);
            break;
          default:
            fs::remove_all(Path(dir), ec);
        }
        break;
      }
      case 19: {
        // A link in a folder's place, and the folder back.
        if (fs::exists(fs::symlink_status(Path("memories.linked")))) {
          // This takes away the link, or an empty folder made since. If the folder has entries by
          // now, both this call and the rename fail, and the state stays for a later change.
          fs::remove(Path(kMemoriesDir), ec);
          fs::rename(Path("memories.linked"), Path(kMemoriesDir), ec);
        } else if (!fs::exists(Path("memories.away"))) {
          fs::rename(Path(kMemoriesDir), Path("memories.linked"), ec);
          // The target is a bare folder name, resolved beside the link, so the memories path now
          // leads to the notes. The true folder waits under "memories.linked" until this case is
          // drawn again.
          fs::create_symlink(kNotesDir, Path(kMemoriesDir), ec);
        }
        break;
      }
      default: {
        // A catch-up moves its agent's mark; the batches after it must still agree.
        (void)store_->notes().CatchUpNotes(ws, Agent(), "", 1 + Upto(4));
        break;
      }
    }
  }

  // Every question the indexes answer, each against the full reading.
  void Compare(int step) {
    const std::string ws(kWorkspace);
    SCOPED_TRACE("step " + std::to_string(step));
    for (auto [folder, kind] : {std::pair{kNotesDir, kNoteKind}, {kMemoriesDir, kMemoryKind}}) {
      auto indexed = folder == kNotesDir ? store_->notes().ListNotes(ws, "")
                                         : store_->notes().ListMemories(ws);
      auto scanned = ScanAccess::ScanRecords(*store_, ws, folder, kind);
      // Failing is an answer too: both ways must fail together and with the same message, for
      // instance while a link stands in the folder's place.
      ASSERT_EQ(indexed.has_value(), scanned.has_value()) << folder;
      if (scanned) {
        ASSERT_EQ(*indexed, *scanned) << folder;
      } else {
        ASSERT_EQ(indexed.error().message(), scanned.error().message());
      }
    }
    std::vector<std::string> ids;
    // Only note IDs serve as bounds, for searches over memories as well. When this reading fails
    // the list stays empty and every bound is the empty text.
    if (auto notes = ScanAccess::ScanRecords(*store_, ws, kNotesDir, kNoteKind)) {
      for (const RecordSummary& n : *notes) ids.push_back(n.ID);
    }
    auto any_bound = [&]() -> std::string {
      if (ids.empty() || Chance(30)) return "";
      return ids[static_cast<size_t>(Upto(static_cast<int>(ids.size()) - 1))];
    };

    constexpr std::string_view kKinds[] = {"all", "all", "notes", "memories"};
    constexpr int kLimits[] = {0, 1, 3, 50, 100};
    // Four searches after each change make 160 * 4 = 640 for a seed that runs to its end.
    for (int q = 0; q < 4; ++q) {
      const std::string_view kinds = Pick<std::string_view>(kKinds);
      const std::string_view query = Pick<std::string_view>(kQueries);
      const std::string_view type = Pick<std::string_view>(kTypes);
      const std::string since = any_bound();
      const int limit = Pick<int>(kLimits);
      SCOPED_TRACE(std::string(kinds) + " " + std::string(query) + " type=" + std::string(type) +
                   " since=" + since + " limit=" + std::to_string(limit));
      auto indexed = store_->notes().SearchSince(ws, kinds, query, type, since, limit);
      auto scanned = ScanAccess::ScanSearch(*store_, ws, kinds, query, type, since, limit);
      ASSERT_EQ(indexed.has_value(), scanned.has_value());
      if (scanned) {
        ASSERT_EQ(*indexed, *scanned);
      } else {
        ASSERT_EQ(indexed.error().message(), scanned.error().message());
      }
    }

    for (std::string_view agent : kAgents) {
      const std::string bound = any_bound();
      const size_t batch = static_cast<size_t>(1 + Upto(4));
      // Neither call moves the stored mark, so the second starts from the same state as the first.
      // The bound is passed in rather than taken from the agent's mark.
      auto indexed = ScanAccess::PlanCatchUp(*store_, ws, agent, bound, batch, false);
      auto scanned = ScanAccess::PlanCatchUp(*store_, ws, agent, bound, batch, true);
      ASSERT_EQ(indexed.has_value(), scanned.has_value()) << agent;
      if (scanned) {
        // These checks do not stop the test, so one run can show whether the notes, the remaining
        // count and the mark differ together or alone.
        EXPECT_EQ(indexed->first.Notes, scanned->first.Notes) << agent;
        EXPECT_EQ(indexed->first.Remaining, scanned->first.Remaining) << agent;
        EXPECT_EQ(indexed->second, scanned->second) << agent << " mark";
      } else {
        ASSERT_EQ(indexed.error().message(), scanned.error().message());
      }

      auto inbox = store_->messages().ListInbox(ws, agent);
      auto inbox_scanned = ScanAccess::ScanInbox(*store_, ws, agent);
      ASSERT_EQ(inbox.has_value(), inbox_scanned.has_value()) << agent;
      if (inbox_scanned) {
        ASSERT_EQ(*inbox, *inbox_scanned) << agent;
      } else {
        ASSERT_EQ(inbox.error().message(), inbox_scanned.error().message());
      }
    }
  }

  // GoogleTest sets the parameter before it builds the fixture, so GetParam() may be used in this
  // initializer.
  std::mt19937 rng_{GetParam()};
};

TEST_P(IndexFixture, AnswersAsReadingEveryFileWhateverChanges) {
  constexpr int kSteps = 160;
  // Comparing after every change means the next change meets indexes that have already answered.
  // Stale entries would show here, which a single comparison at the end could miss.
  for (int step = 0; step < kSteps; ++step) {
    Change();
    Compare(step);
    // A fatal assertion leaves only the function it stands in, so without this check the loop
    // would go on after a mismatch and bury the first one.
    if (HasFatalFailure()) return;
  }
}

// Range leaves out its end, so the seeds are 1 to 6.
INSTANTIATE_TEST_SUITE_P(Seeds, IndexFixture, ::testing::Range(1u, 7u));

// The shared inbox list stays the one object until that inbox changes, however it changes.
TEST_F(StoreFixture, InboxListIsSharedUntilTheInboxChanges) {
  const std::string ws(kWorkspace);
  ASSERT_TRUE(store_->messages().postMessage(ws, "bo", "", "", "first", "ana", ""));
  auto a = store_->messages().Inbox(ws, "bo");
  auto b = store_->messages().Inbox(ws, "bo");
  ASSERT_TRUE(a && b);
  // The addresses are compared, not the contents: an equal copy would not do.
  EXPECT_EQ(a->get(), b->get());
  ASSERT_EQ((*a)->size(), 1u);

  // Another agent's inbox changing leaves this one's list alone.
  ASSERT_TRUE(store_->messages().postMessage(ws, "cy", "", "", "other", "ana", ""));
  auto c = store_->messages().Inbox(ws, "bo");
  ASSERT_TRUE(c);
  EXPECT_EQ(a->get(), c->get());

  // A message placed by hand is a change like any other.
  Write("inbox/bo/01ARZ3NDEKTSV4RRFFQ69G5FAV.md", "---\nsender: cy\n---\nby hand\n");
  auto d = store_->messages().Inbox(ws, "bo");
  ASSERT_TRUE(d);
  // The first result still holds the old list, so its address cannot have been reused, and a
  // different pointer means a different list.
  EXPECT_NE(a->get(), d->get());
  ASSERT_EQ((*d)->size(), 2u);
  // The message placed by hand comes first although it arrived last, so the rebuilt list is put in
  // order and not just appended to.
  EXPECT_EQ((*d)->front().Content, "by hand\n");
  EXPECT_EQ((*a)->size(), 1u) << "a list handed out never changes";
}

}  // namespace
}  // namespace palvero::store
