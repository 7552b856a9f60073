#include "store/folder_watches.h"

#include <algorithm>

#include "base/path.h"

namespace palvero::store {

FolderWatches::Folder::~Folder() {
  owner_.Forget(*this);
}

std::shared_ptr<FolderWatches::Folder> FolderWatches::Watch(const std::string& base,
                                                            std::vector<std::string> path) {
  std::shared_ptr<Folder> folder(new Folder(*this, base, std::move(path)));
  std::lock_guard lock(mu_);
  folders_.insert(folder.get());
  return folder;
}

void FolderWatches::SubscribeLocked(int id, Folder& folder) {
  std::vector<Folder*>& list = subscribers_[id];
  if (std::find(list.begin(), list.end(), &folder) == list.end()) list.push_back(&folder);
}

void FolderWatches::UnsubscribeLocked(Folder& folder) {
  for (int id : folder.ids_) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) continue;
    std::erase(it->second, &folder);
    if (it->second.empty()) {
      subscribers_.erase(it);
      // The folders of one workspace share the watch on its root; the last one ends it.
      if (watch_) watch_->Remove(id);
    }
  }
  folder.ids_.clear();
  folder.watched_ = false;
}

void FolderWatches::Forget(Folder& folder) {
  std::lock_guard lock(mu_);
  DrainLocked();
  UnsubscribeLocked(folder);
  folders_.erase(&folder);
}

void FolderWatches::Arm(Folder& folder) {
  std::lock_guard lock(mu_);
  // Notices queued for the old watches go to their folders first, so none of them is taken
  // for a notice of the new ones.
  DrainLocked();
  UnsubscribeLocked(folder);
  folder.rescan_ = false;
  folder.names_.clear();
  if (!watch_ && !open_failed_) {
    if (auto opened = os::FolderWatch::Open()) {
      watch_.emplace(std::move(*opened));
    } else {
      open_failed_ = true;
    }
  }
  if (!watch_) return;
  std::string at = folder.base_;
  for (size_t k = 0; k <= folder.path_.size(); ++k) {
    auto id = watch_->Add(at);
    if (!id) {
      // A missing folder is watched through the one that holds it, where its making is a
      // notice. Anything else (a link or a file in its place, no watch left) is read whole
      // at every look.
      folder.watched_ = k > 0 && base::IsNotExist(id.error());
      return;
    }
    folder.ids_.push_back(*id);
    SubscribeLocked(*id, folder);
    if (k < folder.path_.size()) at = base::JoinPath(at, folder.path_[k]);
  }
  folder.watched_ = true;
}

FolderWatches::Changes FolderWatches::Take(Folder& folder) {
  std::lock_guard lock(mu_);
  DrainLocked();
  Changes out;
  if (!folder.watched_ || folder.rescan_) {
    out.rescan = true;
    return out;
  }
  out.names = std::move(folder.names_);
  folder.names_.clear();
  return out;
}

void FolderWatches::Invalidate(Folder& folder) {
  std::lock_guard lock(mu_);
  folder.rescan_ = true;
}

void FolderWatches::RescanAllLocked() {
  for (Folder* f : folders_) {
    f->rescan_ = true;
    f->names_.clear();
  }
}

void FolderWatches::DrainLocked() {
  if (!watch_) return;
  auto changes = watch_->Take();
  if (!changes || changes->lost) {
    RescanAllLocked();
    return;
  }
  for (const os::FolderWatch::Notice& n : changes->notices) {
    auto it = subscribers_.find(n.id);
    if (it == subscribers_.end()) continue;
    for (Folder* f : it->second) {
      if (f->rescan_) continue;
      auto level = std::find(f->ids_.begin(), f->ids_.end(), n.id);
      if (level == f->ids_.end()) continue;
      const size_t k = static_cast<size_t>(level - f->ids_.begin());
      bool rescan = false;
      if (k == f->path_.size()) {
        // A notice about the folder itself (moved, removed, its watch ended, its mode
        // changed) reads it whole again; one about an entry reads that entry again.
        rescan = n.name.empty();
        if (!rescan) f->names_.insert(n.name);
      } else {
        rescan = n.name.empty() || n.name == f->path_[k];
      }
      if (rescan) {
        f->rescan_ = true;
        f->names_.clear();
      }
    }
  }
}

}  // namespace palvero::store
