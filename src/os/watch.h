#pragma once

// Notice of changes below folders: an entry of a watched folder created, removed, renamed,
// written or given other attributes, or the folder itself moved or removed. Reading and
// listing cause no notice. Linux: inotify.

#include <string>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

class FolderWatch {
 public:
  // What changed since the last Take.
  // One notice: the watch and the entry it names ("" when it is about the folder itself:
  // moved, removed, its attributes changed, or its watch ended).
  struct Notice {
    int id = -1;
    std::string name;
  };
  struct Changes {
    std::vector<int> ids;         // the watches that saw a change, each once
    std::vector<Notice> notices;  // every notice, in the order they came
    bool lost = false;            // notices were dropped: any watched folder may have changed
  };

  // A watch with no folders yet ("inotify_init1: ...").
  static base::Result<FolderWatch> Open();

  // Starts watching one folder, never through a link in its place; the id names it in Take.
  // Errors: "inotify_add_watch path: ..." (a link or a file in its place is ENOTDIR).
  base::Result<int> Add(const std::string& folder);
  // Stops watching; an id already gone (its folder removed) is no error.
  void Remove(int id);
  // The changes queued so far, without waiting.
  base::Result<Changes> Take();

 private:
  explicit FolderWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace palvero::os
