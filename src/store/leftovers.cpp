/*
 * Deletes the temporary files that cut-off atomic writes left in a workspace's record folders.
 * RemoveRecordLeftovers takes the workspace lock, waits for outstanding landings, fixes one cutoff
 * time and walks the folders, handing each open one to RemoveLeftoversIn. The lock has to be held
 * before the wait and through the walk, or a new write could have its temporary file in a folder
 * being swept.
 */
#include "store/leftovers.h"

#include <vector>

#include "base/path.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/messages.h"
#include "store/notes.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kLogRemoved = "store leftover removed workspace=%s file=%q";
constexpr std::string_view kLogNotRemoved =
    "store leftover not removed workspace=%s file=%q error=%v";

constexpr std::string_view kAgentsFolder = "agents";
constexpr std::string_view kTasksFolder = "tasks";

}  // namespace

size_t RemoveLeftoversIn(int dir, const std::string& shown, std::string_view workspace,
                         base::Time cutoff) {
  auto entries = os::ListDirAt(dir, shown);
  if (!entries) {
    if (!base::IsNotExist(entries.error())) {
      logging::L_warn(kLogNotRemoved, workspace, shown, entries.error());
    }
    return 0;
  }
  size_t removed = 0;
  for (const os::DirEntry& e : *entries) {
    if (e.type != os::FileType::kRegular || !workspace::IsAtomicWriteLeftover(e.name)) continue;
    const std::string path = base::JoinPath(shown, e.name);
    // The listed type may be out of date by now and the age is needed too, so the entry itself is
    // looked at again.
    auto info = os::LstatAt(dir, e.name, path);
    if (!info || info->type != os::FileType::kRegular) continue;
    // Strictly older: with a cutoff of 11:55:00, a file modified at 11:55:00 stays and one from
    // 11:54:59 goes.
    if (!(base::Time::FromUnixNanos(info->mtime_ns) < cutoff)) continue;
    if (auto gone = os::RemoveAt(dir, e.name, path); !gone) {
      // A file that vanished in the meantime is neither logged nor counted.
      if (!base::IsNotExist(gone.error()))
        logging::L_warn(kLogNotRemoved, workspace, path, gone.error());
      continue;
    }
    logging::L_info(kLogRemoved, workspace, path);
    ++removed;
  }
  return removed;
}

size_t RemoveRecordLeftovers(Core& core, std::string_view workspace, base::Duration min_age) {
  // Every write into these folders runs under the workspace lock or lands under it: with the
  // lock held and no landing outstanding, none is under way here.
  auto lock = core.LockWorkspace(workspace);
  core.AwaitLandingsLocked(lock);
  auto root = core.workspaceRoot(workspace);
  if (!root) return 0;
  const base::Time cutoff = core.now().Add(-min_age);
  size_t removed = 0;
  // A folder that cannot be opened adds nothing and the others are still swept. The empty list
  // stands for the workspace folder itself.
  auto sweep = [&](std::initializer_list<std::string_view> names) {
    auto dir = OpenSafeDir(*root, names, false);
    if (!dir) return;
    removed += RemoveLeftoversIn(dir->fd.get(), dir->path, workspace, cutoff);
  };
  sweep({});
  for (std::string_view folder : {kRulesDir, kNotesDir, kMemoriesDir, kCatchUpDir, kScheduledDir,
                                  kAgentsFolder, kTasksFolder}) {
    sweep({folder});
  }
  sweep({kArchiveDir, kMessagesDir});
  if (auto inbox = OpenSafeDir(*root, {kInboxDir}, false)) {
    removed += RemoveLeftoversIn(inbox->fd.get(), inbox->path, workspace, cutoff);
    if (auto agents = os::ListDirAt(inbox->fd.get(), inbox->path)) {
      for (const os::DirEntry& e : *agents) {
        if (e.type != os::FileType::kDir || !workspace::IsSlug(e.name)) continue;
        sweep({kInboxDir, e.name});
      }
    }
  }
  return removed;
}

}  // namespace palvero::store
