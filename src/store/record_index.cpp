/*
 * Keeps a folder's Markdown records parsed in memory and answers substring searches over them.
 * Sync takes the watch's changes and either rereads just the named files or has Rebuild empty the
 * index and read the whole folder; both store entries through Put, which first calls Drop on the
 * old one. Each record has a numbered slot, slots and words refer to each other by number, and
 * Match goes from words to slots. Freed numbers are reused, so both sides must be updated
 * together.
 */
#include "store/record_index.h"

#include <algorithm>

#include "os/dir.h"
#include "store/disk.h"

namespace palvero::store {
namespace {

constexpr std::string_view kMarkdown = ".md";

// The name must end in ".md", which callers check first: "plan.md" gives "plan".
std::string_view IDOf(std::string_view name) {
  return name.substr(0, name.size() - kMarkdown.size());
}

}  // namespace

void RecordFolderIndex::Clear() {
  records_.clear();
  passed_.clear();
  slot_of_.clear();
  slots_.clear();
  free_slots_.clear();
  word_ids_.clear();
  words_.clear();
  free_words_.clear();
  folder_error_.reset();
}

void RecordFolderIndex::Sync(Core& core, FolderWatches& watches, std::string_view workspace,
                             const std::string& root) {
  if (!watched_ || root_ != root) {
    watched_ = watches.Watch(root, {folder_});
    root_ = root;
  }
  FolderWatches::Changes changes = watches.Take(*watched_);
  if (changes.rescan) return Rebuild(core, watches, workspace, root);
  bool any = false;
  // Changes to other files end here, without opening the folder.
  for (const std::string& name : changes.names) any = any || name.ends_with(kMarkdown);
  if (!any) return;
  auto dir = OpenSafeDir(root, {folder_}, false);
  if (!dir) return Rebuild(core, watches, workspace, root);
  for (const std::string& name : changes.names) {
    if (!name.ends_with(kMarkdown)) continue;
    Put(name, ReadRecordEntry(dir->fd.get(), dir->path, folder_, kind_, name));
  }
}

void RecordFolderIndex::Rebuild(Core&, FolderWatches& watches, std::string_view,
                                const std::string& root) {
  // Armed before the folder is read: a change made while it is read is seen next time.
  watches.Arm(*watched_);
  // Emptied before the open, so a folder that fails to open or list leaves its error and no stale
  // records.
  Clear();
  auto dir = OpenSafeDir(root, {folder_}, false);
  if (!dir) {
    folder_error_ = dir.error();
    // A missing folder stays missing until its parent tells otherwise; any other failure is
    // tried again at the next look.
    if (!base::IsNotExist(dir.error())) watches.Invalidate(*watched_);
    return;
  }
  auto entries = os::ListDirAt(dir->fd.get(), dir->path);
  if (!entries) {
    folder_error_ = entries.error();
    watches.Invalidate(*watched_);
    return;
  }
  for (const os::DirEntry& e : *entries) {
    if (e.type == os::FileType::kDir || !e.name.ends_with(kMarkdown)) continue;
    Put(e.name, ReadRecordEntry(dir->fd.get(), dir->path, folder_, kind_, e.name));
  }
}

void RecordFolderIndex::ReportPassedOver(Core& core, std::string_view workspace) const {
  for (const auto& [name, why] : passed_) PassOverRecord(core, workspace, folder_, name, why);
}

// An ID is a position in words_. A reused entry already has an empty slot list, since Drop frees a
// word only once no slot holds it.
uint32_t RecordFolderIndex::WordID(std::string_view text) {
  auto it = word_ids_.find(std::string(text));
  if (it != word_ids_.end()) return it->second;
  uint32_t id;
  if (!free_words_.empty()) {
    id = free_words_.back();
    free_words_.pop_back();
    words_[id].text = std::string(text);
  } else {
    id = static_cast<uint32_t>(words_.size());
    words_.push_back(Word{std::string(text), {}});
  }
  word_ids_.emplace(std::string(text), id);
  return id;
}

void RecordFolderIndex::Drop(const std::string& name) {
  passed_.erase(name);
  const std::string id(IDOf(name));
  auto slot_it = slot_of_.find(id);
  if (slot_it == slot_of_.end()) return;
  const uint32_t s = slot_it->second;
  for (uint32_t w : slots_[s].words) {
    Word& word = words_[w];
    auto at = std::find(word.slots.begin(), word.slots.end(), s);
    // Order in the list has no meaning, so the last element fills the gap: removing 4 from {4, 7,
    // 9} leaves {9, 7}.
    if (at != word.slots.end()) {
      *at = word.slots.back();
      word.slots.pop_back();
    }
    if (word.slots.empty()) {
      // The map entry goes first, because the text about to be cleared is its key.
      word_ids_.erase(word.text);
      word.text.clear();
      word.slots.shrink_to_fit();
      free_words_.push_back(w);
    }
  }
  slots_[s] = Slot{};
  free_slots_.push_back(s);
  slot_of_.erase(slot_it);
  records_.erase(id);
}

void RecordFolderIndex::Put(const std::string& name, RecordEntry entry) {
  // Removing the old entry first makes a repeated Put a replacement, and is all that a vanished
  // file needs.
  Drop(name);
  switch (entry.state) {
    case RecordEntry::State::kGone:
      return;
    case RecordEntry::State::kPassedOver:
      passed_.emplace(name, std::move(entry.why));
      return;
    case RecordEntry::State::kRecord:
      break;
  }
  const std::string id = entry.record.ID;
  auto [it, added] = records_.insert_or_assign(id, std::move(entry.record));
  const Record& r = it->second;
  uint32_t s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
  } else {
    s = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[s];
  // Map nodes do not move, so this pointer survives other insertions and lasts until the record is
  // erased.
  slot.record = &r;
  const std::string& date = r.UpdatedAt.empty() ? r.CreatedAt : r.UpdatedAt;
  // A date that does not parse leaves the slot's time empty; the record is still indexed.
  if (auto t = base::ParseRFC3339(date)) slot.at = *t;
  // The words as the search splits the query: a query word is found in the text exactly when
  // it is found inside one of these, as neither holds white space.
  std::vector<std::string> words = SearchWords(r.Title + "\n" + r.Content);
  // Without repeats, a word lists a slot at most once.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  slot.words.reserve(words.size());
  for (const std::string& w : words) {
    const uint32_t wid = WordID(w);
    words_[wid].slots.push_back(s);
    slot.words.push_back(wid);
  }
  slot_of_[id] = s;
}

// Although const, this writes count_ and stamp_, so calls on one index must not overlap. The
// results point into records_ and slots_ and are good only until the index next changes.
void RecordFolderIndex::Match(const std::vector<std::string>& words, int rank,
                              std::vector<IndexedMatch>& out) const {
  const size_t n = slots_.size();
  count_.assign(n, 0);
  stamp_.assign(n, 0);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t pass = static_cast<uint32_t>(i + 1);
    bool any = false;
    // Matching is by substring ("cat" is found in "concatenate"), so the whole vocabulary is
    // scanned instead of looking the word up.
    for (const Word& w : words_) {
      if (w.slots.empty() || w.text.find(words[i]) == std::string::npos) continue;
      for (uint32_t s : w.slots) {
        if (stamp_[s] == pass) continue;
        stamp_[s] = pass;
        // Only slots that matched all earlier words advance. For two query words, a slot missing
        // the first stays at 0 and fails the test against 1 in the second pass.
        if (count_[s] == i) {
          count_[s] = pass;
          any = true;
        }
      }
    }
    if (!any) return;
  }
  for (size_t s = 0; s < n; ++s) {
    // An empty query leaves all counts at 0 and matches each record; the null test then keeps out
    // freed slots.
    if (count_[s] != words.size() || slots_[s].record == nullptr) continue;
    out.push_back(IndexedMatch{slots_[s].record, &slots_[s].at, rank});
  }
}

}  // namespace palvero::store
