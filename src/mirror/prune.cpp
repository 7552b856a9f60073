/*
 * Deletes outdated folders below a snapshots folder. It first splits the entries into dot-named
 * folders and snapshot folders, then picks the removable ones from each group, and removes them
 * only once the choice is complete. Age is a folder's own modification time against the `now`
 * passed in.
 */
#include "mirror/prune.h"

#include <algorithm>
#include <vector>

#include "base/path.h"
#include "logging/logging.h"
#include "mirror/mirror.h"
#include "os/dir.h"
#include "os/file.h"

namespace palvero::mirror {

namespace {

constexpr std::string_view kWarnPrune = "mirror prune failed path=%s error=%v";
constexpr std::string_view kDebugPruned = "mirror pruned root=%s removed=%d";

struct Folder {
  std::string path;
  int64_t mtime_ns = 0;
};

}  // namespace

void pruneSnapshots(const std::string& snapshots, std::string_view current, base::Time now) {
  auto entries = os::ListDir(snapshots);
  if (!entries) return;
  const int64_t cutoff =
      now.UnixNanos() - std::chrono::duration_cast<base::Duration>(pruneMinAge).count();
  std::vector<Folder> candidates;
  std::vector<Folder> snapshot_folders;
  for (const os::DirEntry& entry : *entries) {
    if (entry.type != os::FileType::kDir || entry.name == current) continue;
    const std::string path = base::JoinPath(snapshots, entry.name);
    // The listing carries no time, and the entry may have vanished or been replaced since, so the
    // type is checked again.
    auto info = os::Lstat(path);
    if (!info || info->type != os::FileType::kDir) continue;
    Folder folder{path, info->mtime_ns};
    if (entry.name.starts_with(".")) {
      if (folder.mtime_ns <= cutoff) candidates.push_back(std::move(folder));
    } else {
      snapshot_folders.push_back(std::move(folder));
    }
  }
  std::sort(snapshot_folders.begin(), snapshot_folders.end(),
            [](const Folder& a, const Folder& b) { return a.mtime_ns > b.mtime_ns; });
  // The current folder was skipped above and takes none of the kept places. With keepSnapshots at
  // 4, indexes 0 to 3 stay whatever their age, and from index 4 on the age decides.
  for (size_t i = keepSnapshots; i < snapshot_folders.size(); ++i) {
    if (snapshot_folders[i].mtime_ns <= cutoff) candidates.push_back(snapshot_folders[i]);
  }
  int removed = 0;
  for (const Folder& folder : candidates) {
    // One folder that cannot be removed does not stop the others.
    if (auto gone = os::RemoveAll(folder.path); !gone) {
      logging::L_warn(kWarnPrune, folder.path, gone.error());
      continue;
    }
    ++removed;
  }
  if (removed > 0) logging::L_debug(kDebugPruned, base::DirName(snapshots), removed);
}

}  // namespace palvero::mirror
