#pragma once

// The records of one folder of a workspace ("notes" or "memories") parsed and kept in memory,
// with a word index for search: read whole once, then only the entries that the folder's watch
// names again. The listings, searches and catch-up batches made from it equal those of reading
// the folder whole (Notes keeps that reading as the reference the tests compare against).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/folder_watches.h"
#include "store/notes.h"

namespace palvero::store {

class Core;

// One entry of a records folder as a listing sees it.
struct RecordEntry {
  enum class State { kGone, kRecord, kPassedOver };
  State state = State::kGone;
  Record record;                                 // kRecord
  base::Error why = base::Error(std::string());  // kPassedOver: why it is no readable record
};

// The entry `name` of the open records folder: gone when it is missing or a folder (a listing
// leaves those out), else the record or why it is passed over, exactly as a listing reads it.
RecordEntry ReadRecordEntry(int dir_fd, const std::string& dir, std::string_view folder,
                            std::string_view kind, const std::string& name);

// Logs once an entry of a records folder that a listing passes over.
void PassOverRecord(Core& core, std::string_view workspace, std::string_view folder,
                    const std::string& name, const base::Error& why);

// A search match as the search orders it.
struct IndexedMatch {
  const Record* record = nullptr;
  const std::optional<base::Time>* at = nullptr;
  int rank = 0;  // the kind's place in the listing: notes before memories
};

class RecordFolderIndex {
 public:
  RecordFolderIndex(std::string_view folder, std::string_view kind)
      : folder_(folder), kind_(kind) {}
  RecordFolderIndex(const RecordFolderIndex&) = delete;
  RecordFolderIndex& operator=(const RecordFolderIndex&) = delete;

  // Brings the index up to what the disk holds now. root is the workspace folder. The folder's
  // own error (missing, not a real folder) is kept and returned by folderError.
  void Sync(Core& core, FolderWatches& watches, std::string_view workspace,
            const std::string& root);
  // The error the folder itself gave at the last Sync (missing, a link), if any.
  const std::optional<base::Error>& folderError() const { return folder_error_; }
  // Logs once each entry that is passed over, as every listing of the folder does.
  void ReportPassedOver(Core& core, std::string_view workspace) const;

  // The records by ID.
  const std::map<std::string, Record, std::less<>>& records() const { return records_; }
  // The records holding every word (lower case, no white space) in their title or body.
  void Match(const std::vector<std::string>& words, int rank, std::vector<IndexedMatch>& out) const;
  size_t size() const { return records_.size(); }

 private:
  struct Slot {
    const Record* record = nullptr;
    std::optional<base::Time> at;  // the search date as an instant, when it is one
    std::vector<uint32_t> words;   // into words_
  };
  struct Word {
    std::string text;
    std::vector<uint32_t> slots;
  };

  void Clear();
  void Rebuild(Core& core, FolderWatches& watches, std::string_view workspace,
               const std::string& root);
  void Put(const std::string& name, RecordEntry entry);
  void Drop(const std::string& name);
  uint32_t WordID(std::string_view text);

  const std::string folder_;
  const std::string kind_;
  std::shared_ptr<FolderWatches::Folder> watched_;
  std::string root_;
  std::optional<base::Error> folder_error_;
  std::map<std::string, Record, std::less<>> records_;      // by ID
  std::map<std::string, base::Error, std::less<>> passed_;  // by file name
  std::unordered_map<std::string, uint32_t> slot_of_;       // ID to slot
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::unordered_map<std::string, uint32_t> word_ids_;
  std::vector<Word> words_;
  std::vector<uint32_t> free_words_;
  // Scratch of Match, kept to spare the allocation.
  mutable std::vector<uint32_t> count_;
  mutable std::vector<uint32_t> stamp_;
};

}  // namespace palvero::store

namespace palvero::store {

// The indexed folders of one workspace, under their one lock.
struct RecordIndexes {
  std::mutex mu;
  RecordFolderIndex notes{kNotesDir, kNoteKind};
  RecordFolderIndex memories{kMemoriesDir, kMemoryKind};
};

}  // namespace palvero::store
