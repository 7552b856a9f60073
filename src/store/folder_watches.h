#pragma once

// Notice of changes to the folders that the store keeps in memory (records, inboxes), made by
// the store itself or from outside (by hand, by another process). One notice source serves
// every workspace, so a thousand indexed workspaces cost one descriptor. A folder that cannot
// be watched (the notice source is missing or full, a link in its place) reads as changed at
// every look, so its reader goes back to reading it whole.
//
// Its lock is innermost: taken under the store lock and under an index's lock, never the
// other way round.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/watch.h"

namespace palvero::store {

class FolderWatches {
 public:
  // One folder "base/path..." watched for one reader, with the folders on the way to it from
  // base (each tells of the next one being made, removed, renamed or replaced). Its changes
  // collect here until Take.
  class Folder {
   public:
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

   private:
    friend class FolderWatches;
    Folder(FolderWatches& owner, std::string base, std::vector<std::string> path)
        : owner_(owner), base_(std::move(base)), path_(std::move(path)) {}

    FolderWatches& owner_;
    const std::string base_;
    const std::vector<std::string> path_;
    // Guarded by the owner's lock. ids_[k] watches the folder that holds path_[k]; the last,
    // when there are path_.size() + 1 of them, the folder itself.
    std::vector<int> ids_;
    bool watched_ = false;
    bool rescan_ = true;
    std::set<std::string> names_;
  };

  // What changed in one folder since its last Take.
  struct Changes {
    bool rescan = false;          // anything may have changed: read the whole folder again
    std::set<std::string> names;  // else the entries to read again
  };

  FolderWatches() = default;
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  // A folder to watch, below base by path (at least one name); its first Take asks for a
  // rescan.
  std::shared_ptr<Folder> Watch(const std::string& base, std::vector<std::string> path);
  // Starts watching the folder afresh, before it is read whole: a change from now on is
  // seen by the next Take. Forgets what was collected so far.
  void Arm(Folder& folder);
  // What changed since the last Take (or Arm).
  Changes Take(Folder& folder);
  // Makes the next Take ask for a rescan (the last read of the folder failed).
  void Invalidate(Folder& folder);

 private:
  void Forget(Folder& folder);
  void UnsubscribeLocked(Folder& folder);
  void SubscribeLocked(int id, Folder& folder);
  void DrainLocked();
  void RescanAllLocked();

  std::mutex mu_;
  std::optional<os::FolderWatch> watch_;  // guarded by mu_
  bool open_failed_ = false;              // guarded by mu_
  // The folders each watch reports to.
  std::unordered_map<int, std::vector<Folder*>> subscribers_;  // guarded by mu_
  std::set<Folder*> folders_;                                  // guarded by mu_
};

}  // namespace palvero::store
