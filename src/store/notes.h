#pragma once

// The shared knowledge of a workspace: the overview, the approved rules, the notes (written
// once, never edited) and the memories (edited and deleted), the search over notes and
// memories, and catch-up: each agent's batches of other agents' notes behind a mark that
// only moves forward.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/documents.h"

namespace palvero::store {

inline constexpr std::string_view kNotesDir = "notes";
inline constexpr std::string_view kMemoriesDir = "memories";
inline constexpr std::string_view kRulesDir = "rules";
inline constexpr std::string_view kCatchUpDir = "catchup";
inline constexpr std::string_view kNoteKind = "note";
inline constexpr std::string_view kMemoryKind = "memory";

// The note types; a note without a type is of type "note".
inline constexpr std::array<std::string_view, 4> kNoteTypes = {"note", "decision", "handover",
                                                               "change"};
inline constexpr size_t kMaxNoteTitle = 200;  // characters (code points)

// A note of `type` is of the asked type: nothing asked, the same type, or no type and "note"
// asked (a note without a type is a plain note).
inline bool NoteTypeMatches(std::string_view asked, std::string_view type) {
  return asked.empty() || type == asked || (type.empty() && asked == kNoteKind);
}

inline constexpr int kCatchUpDefaultLimit = 10;
inline constexpr int kCatchUpMaxLimit = 50;
inline constexpr int kSearchDefaultLimit = 20;
inline constexpr int kSearchMaxLimit = 50;

// A note or memory without its body. Every field but ID, Path, Kind and Hash comes from the
// front matter (empty when the key is missing).
struct RecordSummary {
  std::string ID;    // from the file name
  std::string Path;  // "notes/<ID>.md" or "memories/<ID>.md"
  std::string Kind;  // the kind of the folder: "note" or "memory"
  std::string Author;
  std::string CreatedAt;
  std::string UpdatedBy;
  std::string UpdatedAt;
  std::string Title;
  std::string Type;
  std::string Supersedes;
  std::string FirstLine;  // the body's first non-blank line
  std::string Hash;       // content hash of the whole file

  bool operator==(const RecordSummary&) const = default;
};

struct Record : RecordSummary {
  std::string Content;  // the body after the front matter

  bool operator==(const Record&) const = default;
};

struct RuleSummary {
  std::string Name;       // the stem
  std::string Path;       // "rules/<file name>"
  std::string FirstLine;  // of the whole file
  std::string Hash;

  bool operator==(const RuleSummary&) const = default;
};

// What a new note carries; an empty Type means "note".
struct NoteInput {
  std::string Content;
  std::string Title;
  std::string Type;
  std::string Supersedes;
};

struct SearchHit {
  std::string Kind;  // "note" or "memory"
  std::string ID;
  std::string Title;  // the title, or the body's first line when there is none
  std::string Author;
  std::string Date;     // updated_at when set, else created_at
  std::string Snippet;  // the first body line holding a query word
  std::string Hash;

  bool operator==(const SearchHit&) const = default;
};

// A memory just written: its ID and the hash of the bytes written.
struct NewMemory {
  std::string ID;
  std::string Hash;
};

// One batch of catch-up: the notes handed out, oldest first, and how many still wait.
struct CatchUp {
  std::vector<Record> Notes;
  int Remaining = 0;
};

// JSON objects with the keys in field order; optional fields are left out when empty.
nlohmann::ordered_json RecordSummaryJSON(const RecordSummary& r);
nlohmann::ordered_json RecordJSON(const Record& r);  // the summary's keys, then "content"
nlohmann::ordered_json RuleSummaryJSON(const RuleSummary& r);
nlohmann::ordered_json SearchHitJSON(const SearchHit& h);

// The lower bound on record IDs that a "since" value gives: a record ID as it is, an RFC 3339
// time as the smallest ID of its millisecond, blank text as no bound ("").
base::Result<std::string> NoteSince(std::string_view since);

// The words of a search text: Unicode lower case, split at runs of white space.
std::vector<std::string> SearchWords(std::string_view query);
// The first line of the body that holds one of the (lower-case) words, trimmed and as
// written; the body's first non-blank line when none does.
std::string firstMatch(std::string_view content, const std::vector<std::string>& words);
// Orders hits newest first by the instant of their dates; equal instants keep their order.
// Dates that are no RFC 3339 time come after every real one, greatest text first.
void SortHitsByDate(std::vector<SearchHit>& hits);

// The note ID stored in "catchup/<agent>.md" below the workspace folder (followed through a
// link); "" when there is no mark file.
base::Result<std::string> readCatchUpMark(const std::string& root, std::string_view agent);

class Core;
class FolderWatches;
class RecordFolderIndex;
struct RecordIndexes;

// The listings, searches and catch-up batches are answered from each workspace's records kept
// in memory (record_index.h), read whole on first use and then only where the folder's watch
// says something changed, by the store or from outside.
class Notes {
 public:
  Notes(Core& core, Documents& documents, FolderWatches& watches)
      : core_(core), documents_(documents), watches_(watches) {}
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  // ---- overview and rules ----

  base::Result<Document> ReadOverview(std::string_view workspace);
  // Replaces the overview; returns the content hash of the bytes written.
  base::Result<std::string> UpdateOverview(std::string_view workspace, std::string_view content,
                                           std::string_view expected_hash, std::string_view actor);
  // The names (with ".md") of the regular ".md" files in "rules", sorted.
  base::Result<std::vector<std::string>> ListRules(std::string_view workspace);
  // The valid rules with their first lines and hashes, sorted by name.
  base::Result<std::vector<RuleSummary>> ListRuleDetails(std::string_view workspace);
  // By stem or file name.
  base::Result<Document> ReadRule(std::string_view workspace, std::string_view rule);
  // Replaces a rule, or creates it when the expected hash is empty; returns the new hash.
  base::Result<std::string> UpdateRule(std::string_view workspace, std::string_view rule,
                                       std::string_view content, std::string_view expected_hash,
                                       std::string_view actor);
  base::Result<> DeleteRule(std::string_view workspace, std::string_view rule,
                            std::string_view expected_hash, std::string_view actor);

  // ---- notes ----

  // Writes a new note and returns its ID.
  base::Result<std::string> AddNote(std::string_view workspace, const NoteInput& input,
                                    std::string_view actor);
  base::Result<std::string> AppendNote(std::string_view workspace, std::string_view content,
                                       std::string_view actor);
  // The notes of a type ("" for all; "note" also takes notes without a type), by ID.
  base::Result<std::vector<RecordSummary>> ListNotes(std::string_view workspace,
                                                     std::string_view note_type);
  // The same, only notes above the bound that since gives (NoteSince).
  base::Result<std::vector<RecordSummary>> ListNotesSince(std::string_view workspace,
                                                          std::string_view note_type,
                                                          std::string_view since);
  // The `limit` notes with the greatest IDs, newest first, reading no other note's file (a
  // view of the newest notes stays quick in a workspace of many).
  base::Result<std::vector<RecordSummary>> ListNewestNotes(std::string_view workspace,
                                                           size_t limit);
  base::Result<Record> ReadNote(std::string_view workspace, std::string_view id);

  // ---- memories ----

  // Writes a new memory and returns its ID.
  base::Result<std::string> CreateMemory(std::string_view workspace, std::string_view content,
                                         std::string_view actor);
  // The same, with the hash of the bytes written (never a later writer's, and no read that
  // can fail after the memory is already stored).
  base::Result<NewMemory> CreateMemoryHashed(std::string_view workspace, std::string_view content,
                                             std::string_view actor);
  // Replaces a memory's body through the document layer; returns the hash of the bytes it
  // wrote (never a later writer's).
  base::Result<std::string> UpdateMemory(std::string_view workspace, std::string_view id,
                                         std::string_view content, std::string_view expected_hash,
                                         std::string_view actor);
  base::Result<> DeleteMemory(std::string_view workspace, std::string_view id,
                              std::string_view expected_hash, std::string_view actor);
  base::Result<std::vector<RecordSummary>> ListMemories(std::string_view workspace);
  base::Result<Record> ReadMemory(std::string_view workspace, std::string_view id);

  // ---- search and catch-up ----

  // Notes and memories holding every word of the query, newest first. kinds: "all", "notes"
  // or "memories" (anything else finds nothing); note_type filters notes only; limit 0 or
  // less means 20, more than 50 means 50.
  base::Result<std::vector<SearchHit>> SearchSince(std::string_view workspace,
                                                   std::string_view kinds, std::string_view query,
                                                   std::string_view note_type,
                                                   std::string_view since, int limit);
  // The next batch of other agents' notes after the agent's mark (or after since), and the
  // mark moved forward past them. The mark never moves back.
  base::Result<CatchUp> CatchUpNotes(std::string_view workspace, std::string_view agent,
                                     std::string_view since, int limit);

 private:
  friend struct ScanAccess;

  // One batch of catch-up and the mark after it.
  struct CatchUpPlan {
    CatchUp batch;
    std::string mark;
  };

  // The summaries of every record of "notes" (kind "note") or "memories" (kind "memory"), by
  // ID. A missing folder gives the not-exist error.
  base::Result<std::vector<RecordSummary>> listRecords(std::string_view workspace,
                                                       std::string_view folder,
                                                       std::string_view kind);
  // The workspace's indexes, made empty on first use.
  std::shared_ptr<RecordIndexes> indexes(std::string_view workspace);
  // The index of `folder` brought up to the disk, its passed-over entries logged once; the
  // caller holds idx.mu.
  RecordFolderIndex& syncedLocked(RecordIndexes& idx, std::string_view workspace,
                                  const std::string& root, std::string_view folder);
  // The catch-up batch after bound from the index.
  base::Result<CatchUpPlan> planCatchUp(std::string_view workspace, const std::string& root,
                                        std::string_view agent, const std::string& bound,
                                        size_t batch_size);

  // ---- the same answers from reading every record file: the reference of the indexes ----

  base::Result<std::vector<RecordSummary>> scanRecords(std::string_view workspace,
                                                       std::string_view folder,
                                                       std::string_view kind);
  base::Result<std::vector<SearchHit>> scanSearch(std::string_view workspace,
                                                  std::string_view kinds, std::string_view query,
                                                  std::string_view note_type,
                                                  std::string_view since, int limit);
  base::Result<CatchUpPlan> scanCatchUp(std::string_view workspace, std::string_view agent,
                                        const std::string& bound, size_t batch_size);
  base::Result<Record> readRecord(std::string_view workspace, std::string_view folder,
                                  std::string_view kind, std::string_view id);
  // root is the workspace folder; the caller holds the store lock.
  base::Result<Record> readRecordLocked(const std::string& root, std::string_view folder,
                                        std::string_view kind, std::string_view id);
  // Every full record of the folder, by ID, read under one hold of the store lock; the caller
  // holds it. A file that is no readable record is left out (and logged once): one bad file
  // never fails the workspace's listings and searches.
  base::Result<std::vector<Record>> RecordsLocked(std::string_view workspace,
                                                  const std::string& root, std::string_view folder,
                                                  std::string_view kind);
  // Every full record of the folder by ID; none when the folder is missing.
  base::Result<std::vector<Record>> allRecords(std::string_view workspace, std::string_view folder,
                                               std::string_view kind);

  Core& core_;
  Documents& documents_;
  FolderWatches& watches_;
  std::mutex indexes_mu_;  // guards indexes_; innermost but for the watch lock
  std::map<std::string, std::shared_ptr<RecordIndexes>, std::less<>> indexes_;
};

}  // namespace palvero::store
