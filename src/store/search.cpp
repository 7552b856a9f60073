// Search over the notes and memories of a workspace, and catch-up: each agent's batches of
// other agents' notes behind a mark that only moves forward.

#include <algorithm>
#include <optional>

#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/file.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/notes.h"
#include "store/record_index.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"

namespace palvero::store {
namespace {

constexpr std::string_view kErrEmptyQuery = "search query is empty";
constexpr std::string_view kKindsAll = "all";
constexpr std::string_view kKindsNotes = "notes";
constexpr std::string_view kKindsMemories = "memories";

// False for an empty list. Both texts and words must have gone through MatchText, since the
// comparison itself is by bytes.
bool ContainsAny(std::string_view text, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

// True for an empty list, which would make every record a hit; the searches therefore refuse a
// query without words before they get here.
bool ContainsAll(std::string_view text, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

// Zero and negative limits mean "not given" and take the fallback. With a fallback of 20 and a
// most of 100, 0 gives 20, 50 stays 50 and 500 gives 100.
int ClampLimit(int limit, int fallback, int most) {
  if (limit <= 0) return fallback;
  return std::min(limit, most);
}

}  // namespace

// The ordered type keeps the keys in the order they are set here. Author and date are left out
// when empty, while the other keys are present even when their value is empty.
nlohmann::ordered_json SearchHitJSON(const SearchHit& h) {
  nlohmann::ordered_json j;
  j["kind"] = h.Kind;
  j["id"] = h.ID;
  j["title"] = h.Title;
  if (!h.Author.empty()) j["author"] = h.Author;
  if (!h.Date.empty()) j["date"] = h.Date;
  j["snippet"] = h.Snippet;
  j["hash"] = h.Hash;
  return j;
}

// The query goes through the same MatchText as the searched text and is then cut at white space.
// No word is ever empty, so a blank query gives an empty list, which the callers report as an
// error. Repeated words are kept and do no harm.
std::vector<std::string> SearchWords(std::string_view query) {
  const std::string lower = MatchText(query);
  std::vector<std::string> words;
  std::string word;
  for (size_t pos = 0; pos < lower.size();) {
    const base::DecodedRune d = base::DecodeRune(lower, pos);
    if (base::IsSpace(d.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A string that was moved from has an unspecified value, so it is cleared before the next
      // word is built in it.
      word.clear();
    } else {
      word.append(lower, pos, d.size);
    }
    pos += d.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// One word is enough to pick a line, since the words of a hit may be spread over several lines. A
// record found by its title alone may have no such line and shows its first line instead. The
// matching uses the folded line, but the snippet is cut from the original text.
std::string firstMatch(std::string_view content, const std::vector<std::string>& words) {
  // A start equal to the size is still a valid empty last line, as after a final newline or in
  // empty content. The step past it then ends the loop.
  for (size_t start = 0; start <= content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    if (ContainsAny(MatchText(line), words)) return std::string(base::TrimSpace(line));
    start = end + 1;
  }
  return firstLine(content);
}

void SortHitsByDate(std::vector<SearchHit>& hits) {
  // Compared as instants: as text, "...:00Z" would sort after "...:00.5Z" and offsets would
  // not line up at all.
  struct Keyed {
    std::optional<base::Time> at;
    SearchHit hit;
  };
  std::vector<Keyed> keys;
  keys.reserve(hits.size());
  for (SearchHit& h : hits) {
    std::optional<base::Time> at;
    // Each date is parsed once here and not again in each comparison. One that does not parse
    // keeps an empty `at`.
    if (auto t = base::ParseRFC3339(h.Date)) at = *t;
    keys.push_back({at, std::move(h)});
  }
  // Dates that parse come before those that don't, and the two groups are never compared by text,
  // which keeps the order consistent. The sort is stable, so hits with equal dates stay in the
  // order they came in.
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at && b.at) return *a.at > *b.at;
    if (a.at || b.at) return a.at.has_value();
    return a.hit.Date > b.hit.Date;
  });
  hits.clear();
  for (Keyed& k : keys) hits.push_back(std::move(k.hit));
}

// A missing file or a missing field gives the empty mark, which sorts before any ID, so an agent
// without a mark starts at the first note. Other read failures are passed on, because taking them
// for "no mark" would hand out old notes again. The agent becomes part of a path, so CatchUpNotes
// validates it first.
base::Result<std::string> readCatchUpMark(const std::string& root, std::string_view agent) {
  const std::string path =
      base::JoinPath(base::JoinPath(root, kCatchUpDir), std::string(agent) + ".md");
  auto bytes = os::ReadFile(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::string();
    return bytes.error();
  }
  workspace::FrontmatterDocument doc = TRY(workspace::ParseFrontmatter(*bytes));
  auto it = doc.fields.find("note");
  return it == doc.fields.end() ? std::string() : it->second;
}

base::Result<std::vector<Record>> Notes::allRecords(std::string_view workspace,
                                                    std::string_view folder,
                                                    std::string_view kind) {
  // The listing and the reads are one hold of the store lock, so a record deleted meanwhile
  // cannot turn up listed but unreadable, and every file is read once.
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto records = RecordsLocked(workspace, root, folder, kind);
  // A workspace that never had such a record has no folder, which counts as an empty list. Other
  // errors reach the caller.
  if (!records && base::IsNotExist(records.error())) return std::vector<Record>{};
  return records;
}

// Answers from the record index and brings it up to date first. The query is checked before the
// bound, so a blank query is reported even when `since` is bad too. scanSearch finds its hits by
// reading the files, so a change to matching, filters or order has to be made in both.
base::Result<std::vector<SearchHit>> Notes::SearchSince(std::string_view workspace,
                                                        std::string_view kinds,
                                                        std::string_view query,
                                                        std::string_view note_type,
                                                        std::string_view since, int limit) {
  const std::vector<std::string> words = SearchWords(query);
  if (words.empty()) return base::Error(std::string(kErrEmptyQuery));
  const std::string bound = TRY(NoteSince(since));
  const bool notes = kinds == kKindsAll || kinds == kKindsNotes;
  const bool memories = kinds == kKindsAll || kinds == kKindsMemories;
  // An unknown kind gives an empty result, not an error, and scanSearch behaves the same way.
  if (!notes && !memories) return std::vector<SearchHit>{};
  const std::string root = TRY(core_.workspaceRoot(workspace));

  std::shared_ptr<RecordIndexes> idx = indexes(workspace);
  // The matches point at records inside the index, so the lock is held until the hits have been
  // copied out of them. `idx` is declared first, so it is released after the lock and the mutex
  // cannot go away while it is held.
  std::lock_guard lock(idx->mu);
  std::vector<IndexedMatch> matches;
  auto gather = [&](std::string_view folder, int rank) -> base::Result<> {
    const RecordFolderIndex& f = syncedLocked(*idx, workspace, root, folder);
    // A missing folder holds nothing to find; any other failure of it fails the search.
    if (f.folderError() && !base::IsNotExist(*f.folderError())) return *f.folderError();
    f.Match(words, rank, matches);
    return base::Ok();
  };
  if (notes) TRY(gather(kNotesDir, 0));
  if (memories) TRY(gather(kMemoriesDir, 1));
  // The bound is exclusive: the record with that very ID is dropped. The type filter applies to
  // notes only, so memories pass it whatever type was asked for.
  std::erase_if(matches, [&](const IndexedMatch& m) {
    const Record& r = *m.record;
    return !(r.ID > bound) || (r.Kind == kNoteKind && !NoteTypeMatches(note_type, r.Type));
  });

  // The order of SortHitsByDate (newest instant first, dates that are no time after them,
  // greatest text first), ties in listing order; only the hits handed out are made.
  auto date = [](const Record& r) -> const std::string& {
    return r.UpdatedAt.empty() ? r.CreatedAt : r.UpdatedAt;
  };
  auto before = [&](const IndexedMatch& a, const IndexedMatch& b) {
    const std::optional<base::Time>& at = *a.at;
    const std::optional<base::Time>& bt = *b.at;
    if (at && bt) {
      if (*at != *bt) return *at > *bt;
    } else if (at || bt) {
      return at.has_value();
    } else if (date(*a.record) != date(*b.record)) {
      return date(*a.record) > date(*b.record);
    }
    // On equal dates notes (rank 0) come before memories (rank 1), as in scanSearch, where the
    // notes are gathered first and the sort is stable.
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.record->ID < b.record->ID;
  };
  const size_t most = std::min(
      matches.size(), static_cast<size_t>(ClampLimit(limit, kSearchDefaultLimit, kSearchMaxLimit)));
  // Only the first `most` places end up sorted, and the rest are left in no particular order and
  // never read. With 300 matches and a limit of 10, only ten snippets are made.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(most),
                    matches.end(), before);
  std::vector<SearchHit> hits;
  hits.reserve(most);
  for (size_t i = 0; i < most; ++i) {
    const Record& r = *matches[i].record;
    hits.push_back(SearchHit{
        .Kind = r.Kind,
        .ID = r.ID,
        .Title = r.Title.empty() ? r.FirstLine : r.Title,
        .Author = r.Author,
        .Date = date(r),
        .Snippet = firstMatch(r.Content, words),
        .Hash = r.Hash,
    });
  }
  return hits;
}

// Takes the records from the files through allRecords, applies the same filters one by one and
// sorts all hits before cutting the list. Notes and memories are read under two separate holds of
// the lock.
base::Result<std::vector<SearchHit>> Notes::scanSearch(std::string_view workspace,
                                                       std::string_view kinds,
                                                       std::string_view query,
                                                       std::string_view note_type,
                                                       std::string_view since, int limit) {
  const std::vector<std::string> words = SearchWords(query);
  if (words.empty()) return base::Error(std::string(kErrEmptyQuery));
  const std::string bound = TRY(NoteSince(since));

  std::vector<Record> records;
  if (kinds == kKindsAll || kinds == kKindsNotes) {
    records = TRY(allRecords(workspace, kNotesDir, kNoteKind));
  }
  if (kinds == kKindsAll || kinds == kKindsMemories) {
    std::vector<Record> memories = TRY(allRecords(workspace, kMemoriesDir, kMemoryKind));
    std::move(memories.begin(), memories.end(), std::back_inserter(records));
  }

  std::vector<SearchHit> hits;
  for (const Record& r : records) {
    if (!(r.ID > bound)) continue;
    if (r.Kind == kNoteKind && !NoteTypeMatches(note_type, r.Type)) continue;
    // The newline keeps the end of the title and the start of the content from forming a word that
    // neither of them holds.
    if (!ContainsAll(MatchText(r.Title + "\n" + r.Content), words)) continue;
    hits.push_back(SearchHit{
        .Kind = r.Kind,
        .ID = r.ID,
        .Title = r.Title.empty() ? r.FirstLine : r.Title,
        .Author = r.Author,
        .Date = r.UpdatedAt.empty() ? r.CreatedAt : r.UpdatedAt,
        .Snippet = firstMatch(r.Content, words),
        .Hash = r.Hash,
    });
  }
  SortHitsByDate(hits);
  const size_t most = static_cast<size_t>(ClampLimit(limit, kSearchDefaultLimit, kSearchMaxLimit));
  if (hits.size() > most) hits.resize(most);
  return hits;
}

// Works in two stages: under the lock of the mark's file it reads the mark, plans the batch and
// reserves the landing, then it writes the new mark with the lock released.
base::Result<CatchUp> Notes::CatchUpNotes(std::string_view workspace, std::string_view agent,
                                          std::string_view since, int limit) {
  TRY(validateActor(agent));
  const size_t batch_size =
      static_cast<size_t>(ClampLimit(limit, kCatchUpDefaultLimit, kCatchUpMaxLimit));
  const std::string since_bound = TRY(NoteSince(since));

  const std::string mark_file = std::string(kCatchUpDir) + "/" + std::string(agent) + ".md";
  std::string target;
  std::string bytes;
  CatchUpPlan plan;
  LandingTicket ticket;
  {
    // The mark is read and compared after the last move of it has landed, and this move lands
    // before the next one reads it: concurrent catch-ups never move it back.
    auto lock = core_.LockWorkspaceFile(workspace, mark_file);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    const std::string stored = TRY(readCatchUpMark(root, agent));
    // A given `since` replaces the stored mark for this batch only. Both are exclusive lower
    // bounds on the note ID.
    const std::string bound = since_bound.empty() ? stored : since_bound;
    plan = TRY(planCatchUp(workspace, root, agent, bound, batch_size));
    // Nothing is written unless the new mark lies past the stored one. An agent that asks again
    // from an older `since` gets those notes, and its mark stays where it was.
    if (!(plan.mark > stored)) return std::move(plan.batch);
    const std::string dir = TRY(ensureSafeDir(root, {kCatchUpDir}));
    bytes = TRY(marshalFrontmatter({{"agent", agent}, {"note", plan.mark}}, ""));
    target = base::JoinPath(dir, std::string(agent) + ".md");
    // Reserved while the lock is still held, so that no other catch-up of this agent can read the
    // old mark between the unlock and the write.
    ticket = core_.ReserveFileLanding(lock, mark_file);
  }
  // The mark's write is flushed without the workspace lock; the batch is handed out once it
  // is on the disk.
  TRY(core_.WriteNewFile(ticket, target, bytes, 0644, 0755, [&] { core_.notify(workspace); }));
  return std::move(plan.batch);
}

// Only plans and writes nothing; the caller decides whether the mark moves. CatchUpNotes already
// holds the lock of the mark's file here, so the index mutex is the inner of the two.
base::Result<Notes::CatchUpPlan> Notes::planCatchUp(std::string_view workspace,
                                                    const std::string& root, std::string_view agent,
                                                    const std::string& bound, size_t batch_size) {
  std::shared_ptr<RecordIndexes> idx = indexes(workspace);
  std::lock_guard lock(idx->mu);
  const RecordFolderIndex& f = syncedLocked(*idx, workspace, root, kNotesDir);
  if (f.folderError() && !base::IsNotExist(*f.folderError())) return *f.folderError();
  const auto& notes = f.records();
  CatchUpPlan plan;
  size_t pending = 0;
  // The records are ordered by ID, and upper_bound starts behind the bound, so the note the mark
  // names is not handed out twice.
  for (auto it = notes.upper_bound(bound); it != notes.end(); ++it) {
    if (it->second.Author == agent) continue;
    // The count goes on after the batch is full, since Remaining needs the total. With 12 notes by
    // others and a batch size of 5, five are copied and Remaining becomes 7.
    if (pending++ < batch_size) plan.batch.Notes.push_back(it->second);
  }
  plan.batch.Remaining = static_cast<int>(pending - plan.batch.Notes.size());
  // While notes remain, the mark stops at the last one handed out, so the next call goes on right
  // behind it. Once all are handed out it moves to the newest note of any author, which spares
  // later calls from passing over the agent's own notes again. Without notes it stays at the
  // bound.
  if (plan.batch.Remaining > 0) {
    plan.mark = plan.batch.Notes.back().ID;
  } else if (!notes.empty()) {
    plan.mark = notes.rbegin()->first;
  } else {
    plan.mark = bound;
  }
  return plan;
}

base::Result<Notes::CatchUpPlan> Notes::scanCatchUp(std::string_view workspace,
                                                    std::string_view agent,
                                                    const std::string& bound, size_t batch_size) {
  std::vector<Record> notes = TRY(allRecords(workspace, kNotesDir, kNoteKind));
  // The mark is taken from the last element below and the batch must run from old to new, so the
  // order by ID is set here and does not rest on the listing.
  std::sort(notes.begin(), notes.end(),
            [](const Record& a, const Record& b) { return a.ID < b.ID; });
  std::vector<Record> pending;
  for (const Record& n : notes) {
    if (n.ID > bound && n.Author != agent) pending.push_back(n);
  }
  CatchUpPlan plan;
  CatchUp& out = plan.batch;
  const size_t taken = std::min(batch_size, pending.size());
  out.Remaining = static_cast<int>(pending.size() - taken);
  pending.resize(taken);
  out.Notes = std::move(pending);
  if (out.Remaining > 0) {
    // Read from out.Notes because `pending` has been moved from by now.
    plan.mark = out.Notes.back().ID;
  } else if (!notes.empty()) {
    plan.mark = notes.back().ID;
  } else {
    plan.mark = bound;
  }
  return plan;
}

}  // namespace palvero::store
