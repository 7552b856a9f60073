#pragma once

// The packages that the events long polls check against, shared between polls. A change in a
// workspace wakes every poll of it at once, and each poll then needs the package of the
// workspace as it is now; without sharing, a thousand polls would build a thousand identical
// packages after one post. A package is reused while the workspace's change generation is
// the one it was built at and it is younger than the reuse limit, which bounds how late a
// change that raises no signal (a file edited on disk, an agent turning idle) is seen.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "snapshot/snapshot.h"
#include "store/snapshot_files.h"

namespace palvero::store {

class Store;

// What a build gives: a package read whole, or the identifiers of a workspace's in-memory file
// set (then the package holds the workspace and identifier only, no files).
struct SnapshotBuild {
  SnapshotBuild(snapshot::Package p) : package(std::move(p)) {}  // NOLINT: either form builds
  SnapshotBuild(std::shared_ptr<const SnapshotState> s) : state(std::move(s)) {}  // NOLINT
  snapshot::Package package;
  std::shared_ptr<const SnapshotState> state;
};

// One built package with the identifiers the polls ask for.
struct CachedPackage {
  snapshot::Package package;  // without files when built from a file set
  std::string shared_id;
  std::set<std::string, std::less<>> owners;  // owners of the package's personal files

  // ComputeViewID(package.Files, agent), without hashing again for an agent who has no
  // personal file (who sees exactly the shared files).
  std::string ViewID(std::string_view agent) const;
  // The same, only when it belongs to this package's snapshot identifier (a package built from
  // a file set that has changed since gives nothing).
  std::optional<std::string> ViewIDAsBuilt(std::string_view agent) const;
  // Whether the package holds anything of the agent's inbox folder.
  bool HasInbox(std::string_view agent) const;
  // The activity in the agent's record. The records are read once per package, all at
  // once, with `read_all` (agent to activity): a record's activity changes only through store
  // operations that raise the change signal, which make a new package. When that read
  // fails, each agent's record is read on its own with `read_one`.
  using ActivityMap = std::map<std::string, std::string, std::less<>>;
  std::string RecordedActivity(std::string_view agent,
                               const std::function<base::Result<ActivityMap>()>& read_all,
                               const std::function<std::string()>& read_one) const;
  // The package's reply bytes, made with `encode` once for every reply that is being sent
  // at the same time (they share the one copy) and not kept once the last of them is sent:
  // a large workspace is in memory as its package and, while replies go out, once as bytes.
  using Encoder = std::function<std::string(const snapshot::Package&)>;
  std::shared_ptr<const std::string> ReplyBytes(const Encoder& encode) const;

 private:
  friend class SnapshotCache;
  std::shared_ptr<const SnapshotState> state_;  // when built from a file set
  std::set<std::string, std::less<>> inboxes_;  // agents with files below inbox/<agent>/
  // The records' activities, read once; the checks that come meanwhile wait for that read
  // and are woken together, and then look up without a lock.
  mutable std::once_flag activities_once_;
  mutable std::optional<ActivityMap> activities_;
  mutable std::mutex bytes_mu_;  // held while the bytes are made, so they are made once
  mutable std::weak_ptr<const std::string> bytes_;
};

inline constexpr std::chrono::milliseconds kSnapshotReuseLimit{1000};

class SnapshotCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Builder = std::function<base::Result<SnapshotBuild>()>;

  explicit SnapshotCache(std::chrono::milliseconds reuse = kSnapshotReuseLimit,
                         std::function<Clock::time_point()> now = Clock::now)
      : reuse_(reuse), now_(std::move(now)) {}

  // The workspace's package: the cached one when it is current, else one built by `build`
  // (at most one build per workspace at a time; callers that come during a build wait for
  // it and take its result when it is current for them). Failures are not kept.
  base::Result<std::shared_ptr<const CachedPackage>> Get(Store& store, std::string_view workspace,
                                                         const Builder& build);

 private:
  struct Entry {
    std::mutex build_mu;  // held while building; taken before mu
    std::mutex mu;        // guards the fields below
    uint64_t generation = 0;
    Clock::time_point built{};
    std::shared_ptr<const CachedPackage> value;
  };
  std::shared_ptr<const CachedPackage> CurrentLocked(Entry& e, uint64_t generation) const;
  // Frees the packages of other workspaces that are past the reuse limit.
  void DropStale(const Entry* keep);

  const std::chrono::milliseconds reuse_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace palvero::store
