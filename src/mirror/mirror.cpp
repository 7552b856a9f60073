#include "mirror/mirror.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "logging/logging.h"
#include "mcpsdk/schema.h"
#include "mirror/paths.h"
#include "mirror/prune.h"
#include "mirror/strict_json.h"
#include "mirror/verified.h"
#include "mirror/wire.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/move.h"
#include "os/open_beneath.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::mirror {

namespace {

constexpr std::string_view kMirrorsDir = "mirrors";
constexpr std::string_view kPointerFile = "current.json";
constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kInvalidPrefix = ".invalid-";

constexpr std::string_view kErrHomeEmpty = "mirror home is empty";
constexpr std::string_view kErrServerKey = "compute server key: %w";
constexpr std::string_view kErrReadPointer = "read current mirror: %w";
constexpr std::string_view kErrDecodePointer = "decode current mirror: %w";
constexpr std::string_view kErrInspect = "inspect current mirror: %w";
constexpr std::string_view kErrNotDir = "current mirror path is not a directory";
constexpr std::string_view kErrValidate = "validate current mirror: %w";
constexpr std::string_view kErrMismatch = "current mirror contents do not match its snapshot ID";
constexpr std::string_view kErrLock = "lock mirror: %w";
constexpr std::string_view kErrNoClient = "refresh mirror: HTTP client is nil";
constexpr std::string_view kErrRefresh = "refresh mirror: %w";
constexpr std::string_view kErrDownloadedID =
    "refresh mirror: downloaded snapshot ID %q differs from announced ID %q";
constexpr std::string_view kErrValidatePackage = "refresh mirror: validate snapshot: %w";
constexpr std::string_view kErrSnapshotsDir = "create snapshots directory: %w";
constexpr std::string_view kErrStaging = "create staging directory: %w";
constexpr std::string_view kErrPromote = "promote snapshot directory: %w";
constexpr std::string_view kErrFlush = "flush snapshot directory: %w";
constexpr std::string_view kErrReplacePointer = "replace current pointer: %w";
constexpr std::string_view kErrWriteFile = "write snapshot file %q: %w";
constexpr std::string_view kErrMakeDir = "create snapshot directory for %q: %w";
constexpr std::string_view kErrQuarantineMake = "create invalid snapshot quarantine: %w";
constexpr std::string_view kErrQuarantinePrepare = "prepare invalid snapshot quarantine: %w";
constexpr std::string_view kErrQuarantine = "quarantine invalid snapshot: %w";
constexpr std::string_view kErrReplace = "replace invalid snapshot: %w";
constexpr std::string_view kErrNotRegular = "mirror path %q is not a regular file";
constexpr std::string_view kErrListLink = "mirror contains symlink at %q";

constexpr std::string_view kTraceStart = "mirror refresh start workspace=%s root=%s";
constexpr std::string_view kDebugUnchanged = "mirror unchanged workspace=%s snapshot=%s";
constexpr std::string_view kInfoUpdated = "mirror updated workspace=%s snapshot=%s path=%s";
constexpr std::string_view kWarnStale =
    "mirror refresh failed workspace=%s using_stale=true error=%v";
constexpr std::string_view kWarnNoStale =
    "mirror refresh failed workspace=%s using_stale=false error=%v";

// Files from this many on are flushed by several threads at once: the disk then takes many
// flushes in one journal commit instead of one commit per file.
constexpr size_t kParallelFlushFrom = 64;
constexpr unsigned kMaxFlushThreads = 8;

struct CurrentPointer {
  std::string SnapshotID;
};

const mcpsdk::Record<CurrentPointer>& PointerRecord() {
  static const auto* r =
      &(*new mcpsdk::Record<CurrentPointer>())
           .Field("snapshot_id", &CurrentPointer::SnapshotID, "", mcpsdk::kOptional);
  return *r;
}

std::string PointerBytes(std::string_view id) {
  nlohmann::ordered_json pointer;
  pointer["snapshot_id"] = id;
  return base::json::Write(pointer, {.trailing_newline = true});
}

// Pointer, with what the look at the folder found.
struct Pointed {
  State state;
  os::FileInfo info;
};

base::Result<Pointed> ReadPointer(const std::string& root) {
  auto bytes = os::ReadFile(base::JoinPath(root, kPointerFile));
  if (!bytes) return base::Errorf(kErrReadPointer, bytes.error());
  auto pointer = decodeStrict(*bytes, PointerRecord());
  if (!pointer) return base::Errorf(kErrDecodePointer, pointer.error());
  if (auto valid = safeSnapshotID(pointer->SnapshotID); !valid) {
    return base::Errorf(kErrDecodePointer, valid.error());
  }
  const std::string folder = base::JoinPath(root, kSnapshotsDir, pointer->SnapshotID);
  auto info = os::Lstat(folder);
  if (!info) return base::Errorf(kErrInspect, info.error());
  if (info->type != os::FileType::kDir) return base::Error(std::string(kErrNotDir));
  return Pointed{State{.Path = folder, .ID = pointer->SnapshotID}, *info};
}

// Reads every file of the folder back and recomputes the identifier.
base::Result<> VerifyFolder(const std::string& folder, const std::string& id) {
  auto files = snapshot::ReadFiles(folder);
  if (!files) return base::Errorf(kErrValidate, files.error());
  if (snapshot::ComputeID(*files) != id) return base::Error(std::string(kErrMismatch));
  return base::Ok();
}

// The pointer's snapshot, read back in full unless this process verified that very folder
// before and nothing below it changed since.
base::Result<State> VerifiedCurrent(const std::string& root) {
  Pointed pointed = TRY(ReadPointer(root));
  VerifiedFolders& verified = VerifiedFolders::Process();
  if (verified.Holds(pointed.state.Path, pointed.state.ID, pointed.info)) return pointed.state;
  // Watched before it is read, so a change during the read shows next time.
  const uint64_t ticket = verified.Watch(pointed.state.Path, pointed.info);
  TRY(VerifyFolder(pointed.state.Path, pointed.state.ID));
  verified.Confirm(ticket, pointed.state.ID);
  return pointed.state;
}

// Deletes the staging folder and whatever is still in it, on every way out of promote.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) (void)os::RemoveAll(path);
  }
};

// One file of the package into the staging folder. The file is created new, so nothing in
// its place (a link least of all) is ever written through.
base::Result<> writeSnapshotFile(const std::string& staging, const snapshot::File& file,
                                 std::set<std::string>& made) {
  auto local = safeLocalPath(staging, file.Path);
  if (!local) return base::Errorf(kErrWriteFile, file.Path, local.error());
  const std::string parent = base::DirName(*local);
  if (!made.contains(parent)) {
    if (auto dir = os::MkdirAll(parent, 0700); !dir) {
      return base::Errorf(kErrMakeDir, file.Path, dir.error());
    }
    if (auto links = rejectSymlinks(staging, parent); !links) {
      return base::Errorf(kErrWriteFile, file.Path, links.error());
    }
    made.insert(parent);
  }
  auto fd = os::CreateNew(*local, 0600);
  if (!fd) return base::Errorf(kErrWriteFile, file.Path, fd.error());
  if (auto w = os::WriteAll(fd->get(), file.Content); !w) {
    return base::Errorf(kErrWriteFile, file.Path, w.error());
  }
  if (auto c = fd->Close(); !c) return base::Errorf(kErrWriteFile, file.Path, c.error());
  return base::Ok();
}

// Puts every file and then every folder of the staging tree on the disk. Files are flushed
// after all are written, several at a time, so the disk commits them together.
base::Result<> FlushStaging(const std::string& staging, const snapshot::Package& package,
                            const std::set<std::string>& folders) {
  os::UniqueFd root = TRY(os::OpenDirNoFollow(staging));
  const size_t count = package.Files.size();
  std::vector<std::optional<base::Error>> errors(count);
  auto flush = [&](size_t i) {
    const std::string& rel = package.Files[i].Path;
    auto fd = os::OpenBeneath(root.get(), rel, os::OpenAs::kFile, base::JoinPath(staging, rel));
    if (!fd) {
      errors[i] = base::Errorf(kErrWriteFile, rel, fd.error());
    } else if (auto synced = os::Fsync(fd->get()); !synced) {
      errors[i] = base::Errorf(kErrWriteFile, rel, synced.error());
    }
  };
  const unsigned threads =
      count < kParallelFlushFrom
          ? 1
          : std::min(kMaxFlushThreads, std::max(2u, std::thread::hardware_concurrency()));
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) flush(i);
  } else {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) flush(i);
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  // Every folder from the files up to the staging root, deepest first, so that a folder's
  // entry in its parent is flushed after the folder itself.
  std::set<std::string> all{staging};
  for (const std::string& folder : folders) {
    for (std::string at = folder; at.size() > staging.size(); at = base::DirName(at)) {
      all.insert(at);
    }
  }
  std::vector<std::string> ordered(all.begin(), all.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& folder : ordered) {
    if (auto synced = os::FsyncDir(folder); !synced) return base::Errorf(kErrFlush, synced.error());
  }
  return base::Ok();
}

// Moves a damaged folder of the same identifier aside, puts the new one in its place and
// deletes the old; on failure the old one goes back.
base::Result<> replaceInvalidSnapshot(const std::string& snapshots, const std::string& staging,
                                      const std::string& target) {
  auto made = os::MakeTempDir(base::JoinPath(snapshots, kInvalidPrefix));
  if (!made) return base::Errorf(kErrQuarantineMake, made.error());
  const std::string quarantine = *made;
  if (auto removed = os::RemoveDir(quarantine); !removed) {
    return base::Errorf(kErrQuarantinePrepare, removed.error());
  }
  if (auto moved = os::Rename(target, quarantine); !moved) {
    return base::Errorf(kErrQuarantine, moved.error());
  }
  if (auto moved = os::RenameNoReplace(staging, target); !moved) {
    (void)os::Rename(quarantine, target);
    return base::Errorf(kErrReplace, moved.error());
  }
  (void)os::RemoveAll(quarantine);
  return base::Ok();
}

}  // namespace

Manager::Manager(std::string home, std::optional<HTTPClient> client)
    : home_(base::CleanPath(home)), client_(std::move(client)) {}

Manager New(std::string_view home, std::optional<HTTPClient> client) {
  return Manager(std::string(home), std::move(client));
}

base::Result<std::string> Manager::mirrorRoot(std::string_view base_url,
                                              std::string_view workspace) const {
  if (home_.empty() || home_ == ".") return base::Error(std::string(kErrHomeEmpty));
  TRY(checkWorkspace(workspace));
  auto key = workspace::ServerKey(base_url);
  if (!key) return base::Errorf(kErrServerKey, key.error());
  return base::JoinPath(home_, kMirrorsDir, *key, workspace);
}

base::Result<State> Manager::Pointer(std::string_view base_url, std::string_view workspace) const {
  const std::string root = TRY(mirrorRoot(base_url, workspace));
  return TRY(ReadPointer(root)).state;
}

base::Result<State> Manager::Current(std::string_view base_url, std::string_view workspace) const {
  return VerifiedCurrent(TRY(mirrorRoot(base_url, workspace)));
}

Refreshed Manager::RefreshIfNeeded(std::stop_token stop, std::string_view base_url,
                                   std::string_view workspace) const {
  auto root = mirrorRoot(base_url, workspace);
  if (!root) return Refreshed{.error = std::move(root).error()};
  logging::L_trace(kTraceStart, workspace, *root);

  auto lock = workspace::AcquirePathLock(base::JoinPath(*root, kPointerFile));
  if (!lock) return Refreshed{.error = base::Errorf(kErrLock, lock.error())};
  base::Result<State> previous = VerifiedCurrent(*root);

  auto refresh = [&]() -> base::Result<State> {
    if (!client_) return base::Error(std::string(kErrNoClient));
    auto announced = client_->GetSnapshotID(stop, base_url, workspace);
    if (!announced) return base::Errorf(kErrRefresh, announced.error());
    if (previous && previous->ID == announced->ID) {
      logging::L_debug(kDebugUnchanged, workspace, previous->ID);
      return *previous;
    }
    auto package = client_->GetSnapshot(stop, base_url, workspace);
    if (!package) return base::Errorf(kErrRefresh, package.error());
    if (package->SnapshotID != announced->ID) {
      return base::Errorf(kErrDownloadedID, package->SnapshotID, announced->ID);
    }
    if (auto valid = snapshot::Validate(*package); !valid) {
      return base::Errorf(kErrValidatePackage, valid.error());
    }
    auto promoted = promote(*root, *package);
    if (!promoted) return base::Errorf(kErrRefresh, promoted.error());
    promoted->Changed = true;
    logging::L_info(kInfoUpdated, workspace, promoted->ID, promoted->Path);
    return promoted;
  };
  base::Result<State> refreshed = refresh();
  lock->Release();
  if (refreshed) return Refreshed{.state = std::move(*refreshed)};
  if (previous) {
    logging::L_warn(kWarnStale, workspace, refreshed.error());
    State stale = std::move(*previous);
    stale.Stale = true;
    return Refreshed{.state = std::move(stale), .error = std::move(refreshed).error()};
  }
  logging::L_warn(kWarnNoStale, workspace, refreshed.error());
  return Refreshed{.error = std::move(refreshed).error()};
}

base::Result<State> promote(const std::string& root, const snapshot::Package& package) {
  TRY(safeSnapshotID(package.SnapshotID));
  // Every name is checked before anything is written, so a package with one bad name leaves
  // no trace on the disk.
  for (const snapshot::File& file : package.Files) {
    if (auto valid = validateMirrorPath(file.Path); !valid) {
      return base::Errorf(kErrWriteFile, file.Path, valid.error());
    }
  }
  const std::string snapshots = base::JoinPath(root, kSnapshotsDir);
  if (auto made = os::MkdirAll(snapshots, 0700); !made) {
    return base::Errorf(kErrSnapshotsDir, made.error());
  }
  auto staging = os::MakeTempDir(base::JoinPath(snapshots, kStagingPrefix));
  if (!staging) return base::Errorf(kErrStaging, staging.error());
  RemoveOnExit cleanup{*staging};

  std::set<std::string> folders;
  for (const snapshot::File& file : package.Files) {
    TRY(writeSnapshotFile(*staging, file, folders));
  }
  // Only a folder whose every byte is on the disk may take the identifier's name: a crash
  // must leave the pointer naming a whole snapshot, never one written in part.
  TRY(FlushStaging(*staging, package, folders));

  const std::string target = base::JoinPath(snapshots, package.SnapshotID);
  if (auto moved = os::RenameNoReplace(*staging, target); !moved) {
    auto existing = os::Lstat(target);
    if (!existing || existing->type != os::FileType::kDir) {
      return base::Errorf(kErrPromote, moved.error());
    }
    // The folder is there already: keep it when it is whole, else put the new one in its
    // place.
    if (!VerifyFolder(target, package.SnapshotID)) {
      TRY(replaceInvalidSnapshot(snapshots, *staging, target));
    }
  }
  if (auto synced = os::FsyncDir(snapshots); !synced) {
    return base::Errorf(kErrFlush, synced.error());
  }
  if (auto written = workspace::AtomicWriteFile(base::JoinPath(root, kPointerFile),
                                                PointerBytes(package.SnapshotID), 0600);
      !written) {
    return base::Errorf(kErrReplacePointer, written.error());
  }
  pruneSnapshots(snapshots, package.SnapshotID, base::Time::Now());
  return State{.Path = target, .ID = package.SnapshotID};
}

base::Result<std::string> State::ReadFile(std::string_view name) const {
  const std::string path = TRY(safeLocalPath(Path, name));
  TRY(rejectSymlinks(Path, path));
  const os::FileInfo info = TRY(os::Lstat(path));
  if (info.type != os::FileType::kRegular) return base::Errorf(kErrNotRegular, name);
  // Opened below the folder without following a link, whatever changed since the look.
  os::UniqueFd root = TRY(os::OpenDirNoFollow(base::CleanPath(Path)));
  return os::ReadRegularFileAt(root.get(), name, path);
}

namespace {

// Collects the regular files at and below `rel` (a slash path below the folder, "" for the
// folder itself, of the given type) as slash paths relative to the folder; a link anywhere
// ends the walk.
base::Result<> CollectFiles(const std::string& folder, const std::string& rel, os::FileType type,
                            std::vector<std::string>& out) {
  const std::string path = rel.empty() ? folder : base::JoinPath(folder, rel);
  switch (type) {
    case os::FileType::kSymlink:
      return base::Errorf(kErrListLink, path);
    case os::FileType::kRegular:
      out.push_back(rel);
      return base::Ok();
    case os::FileType::kDir:
      break;
    default:
      return base::Ok();
  }
  const std::vector<os::DirEntry> entries = TRY(os::ListDir(path));
  for (const os::DirEntry& e : entries) {
    TRY(CollectFiles(folder, rel.empty() ? e.name : rel + "/" + e.name, e.type, out));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> State::ListFiles(std::string_view prefix) const {
  const std::string folder = base::CleanPath(Path);
  std::string start;
  if (!prefix.empty() && prefix != ".") {
    const std::string path = TRY(safeLocalPath(folder, prefix));
    TRY(rejectSymlinks(folder, path));
    start = std::string(prefix);
  }
  const os::FileInfo info = TRY(os::Lstat(start.empty() ? folder : base::JoinPath(folder, start)));
  std::vector<std::string> out;
  TRY(CollectFiles(folder, start, info.type, out));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace palvero::mirror
