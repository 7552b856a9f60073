#pragma once

// The snapshot of each workspace kept in memory: its files (path to content) read whole once
// and then only where the folder watches name a change, with the identifiers kept as saved
// hash states along the sorted stream, so a change hashes again only from the last saved state
// before it. Every answer equals reading the folder whole (snapshot::BuildWith and the
// identifier functions over its files), which the tests compare against.
//
// Lock order: a workspace's set lock, then the watch lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "snapshot/snapshot.h"
#include "store/folder_watches.h"

namespace palvero::store {

class SnapshotFiles;

// One state of a workspace's files as a build saw it, for the checks made against it later.
class SnapshotState {
 public:
  std::string workspace;
  std::string snapshot_id;
  std::string shared_id;
  std::set<std::string, std::less<>> owners;   // owners of personal files
  std::set<std::string, std::less<>> inboxes;  // agents with files below inbox/<agent>/

  // The identifier of what the agent sees. Taken from the set as it is when asked: when the
  // set has changed since this state was built, that is the newer view (a change since raised
  // its own signal, whose check follows).
  std::string ViewID(std::string_view agent) const;
  // The agent's view identifier as of this state; nothing when the set has changed since, so
  // that a reply never pairs this state's snapshot identifier with a newer view.
  std::optional<std::string> ViewIDAsBuilt(std::string_view agent) const;

  struct Set;  // the workspace's files, kept by SnapshotFiles

 private:
  friend class SnapshotFiles;
  std::shared_ptr<Set> set_;
  uint64_t version_ = 0;
};

// The package's files as references into the set, in path order, valid while the callback
// runs.
struct FileRef {
  std::string_view path;
  std::string_view content;
};
using PackageEncoder = std::function<std::string(
    std::string_view workspace, std::string_view snapshot_id, const std::vector<FileRef>& files)>;

class SnapshotFiles {
 public:
  // A saved hash state every `checkpoint_files` files or `checkpoint_bytes` bytes of a chain:
  // a change hashes again at most that much before reaching it, for about 300 bytes a state.
  explicit SnapshotFiles(FolderWatches& watches, size_t checkpoint_files = 128,
                         size_t checkpoint_bytes = 256 * 1024)
      : watches_(watches),
        checkpoint_files_(checkpoint_files),
        checkpoint_bytes_(checkpoint_bytes) {}
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;

  // The identifiers of the workspace folder `root` now, with the rendered files `extra` (each
  // of a reserved path: a file of that path on disk gives way to it). Entries a read refuses
  // are handed to skip, as BuildWith hands them.
  base::Result<std::shared_ptr<const SnapshotState>> Build(std::string_view workspace,
                                                           const std::string& root,
                                                           const std::vector<snapshot::File>& extra,
                                                           const snapshot::SkipFunc& skip);

  struct Identifiers {
    std::string snapshot_id, view_id, shared_id;
  };
  // The three identifiers of one state; view_id only with an agent.
  base::Result<Identifiers> Ids(std::string_view workspace, const std::string& root,
                                const std::vector<snapshot::File>& extra,
                                const snapshot::SkipFunc& skip, std::string_view agent);

  // The package encoded by `encode` from the set's files; callers at one state share the bytes
  // while any of them holds them.
  base::Result<std::shared_ptr<const std::string>> PackageBytes(
      std::string_view workspace, const std::string& root, const std::vector<snapshot::File>& extra,
      const snapshot::SkipFunc& skip, const PackageEncoder& encode);

  // The package as BuildWith gives it, copied out of the set.
  base::Result<snapshot::Package> Package(std::string_view workspace, const std::string& root,
                                          const std::vector<snapshot::File>& extra,
                                          const snapshot::SkipFunc& skip);

 private:
  using Set = SnapshotState::Set;
  std::shared_ptr<Set> SetOf(std::string_view workspace);
  // Brings the set up to the disk and the rendered files; under the set's lock.
  base::Result<> SyncLocked(Set& set, const std::string& root,
                            const std::vector<snapshot::File>& extra,
                            const snapshot::SkipFunc& skip);

  FolderWatches& watches_;
  const size_t checkpoint_files_, checkpoint_bytes_;
  std::mutex mu_;  // guards sets_
  std::map<std::string, std::shared_ptr<Set>, std::less<>> sets_;
};

}  // namespace palvero::store
