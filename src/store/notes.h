#pragma once

// The shared knowledge of a workspace as the store returns it: notes (written once, never
// edited), memories (edited and deleted), rule summaries, search hits and catch-up batches.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::store {

inline constexpr std::string_view kNotesDir = "notes";
inline constexpr std::string_view kMemoriesDir = "memories";
inline constexpr std::string_view kRulesDir = "rules";
inline constexpr std::string_view kCatchUpDir = "catchup";
inline constexpr std::string_view kNoteKind = "note";
inline constexpr std::string_view kMemoryKind = "memory";

// The note types; a note without a type is of type "note".
inline constexpr std::array<std::string_view, 4> noteTypes = {"note", "decision", "handover",
                                                              "change"};
inline constexpr size_t maxNoteTitle = 200;  // characters (code points)

// A note of `type` is of the asked type: nothing asked, the same type, or no type and "note"
// asked (a note without a type is a plain note).
inline bool noteTypeMatches(std::string_view asked, std::string_view type) {
  return asked.empty() || type == asked || (type.empty() && asked == kNoteKind);
}

inline constexpr int catchUpDefaultLimit = 10;
inline constexpr int catchUpMaxLimit = 50;
inline constexpr int searchDefaultLimit = 20;
inline constexpr int searchMaxLimit = 50;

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

// One batch of catch-up: the notes handed out, oldest first, and how many still wait.
struct CatchUp {
  std::vector<Record> Notes;
  int Remaining = 0;
};

// JSON objects with the keys in field order; optional fields are left out when empty.
nlohmann::ordered_json recordSummaryJSON(const RecordSummary& r);
nlohmann::ordered_json recordJSON(const Record& r);  // the summary's keys, then "content"
nlohmann::ordered_json ruleSummaryJSON(const RuleSummary& r);
nlohmann::ordered_json searchHitJSON(const SearchHit& h);

// The lower bound on record IDs that a "since" value gives: a record ID as it is, an RFC 3339
// time as the smallest ID of its millisecond, blank text as no bound ("").
base::Result<std::string> NoteSince(std::string_view since);

// The words of a search text: Unicode lower case, split at runs of white space.
std::vector<std::string> searchWords(std::string_view query);
// The first line of the body that holds one of the (lower-case) words, trimmed and as
// written; the body's first non-blank line when none does.
std::string firstMatch(std::string_view content, const std::vector<std::string>& words);
// Orders hits newest first by the instant of their dates; equal instants keep their order.
// Dates that are no RFC 3339 time come after every real one, greatest text first.
void sortHitsByDate(std::vector<SearchHit>& hits);

// The note ID stored in "catchup/<agent>.md" below the workspace folder (followed through a
// link); "" when there is no mark file.
base::Result<std::string> readCatchUpMark(const std::string& root, std::string_view agent);

}  // namespace palvero::store
