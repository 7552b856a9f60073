#pragma once

// The workspace REST routes' own parts beyond their handlers (declared with the routes).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "snapshot/snapshot.h"
#include "store/snapshot_cache.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

// Bytes of a registration body that are read.
inline constexpr size_t kMaxRegistrationBytes = 16384;
inline constexpr std::chrono::seconds kDefaultEventsWait{30};
inline constexpr std::chrono::seconds kMaxEventsWait{300};

// The workspace's identifiers from its in-memory file set, with the rendered roster, tasks and
// client settings (each only when not empty).
base::Result<store::SnapshotBuild> buildSnapshot(store::Store& store, const std::string& root,
                                                 std::string_view workspace);
// The same package read whole from the folder: what the file set must equal.
base::Result<snapshot::Package> scanSnapshot(store::Store& store, const std::string& root,
                                             std::string_view workspace);
// The snapshot reply's bytes: what writeJSON writes for the package's record, made straight
// from the files (no JSON tree, which would hold every file once more).
std::string PackageReplyBytes(std::string_view workspace, std::string_view snapshot_id,
                              const std::vector<store::FileRef>& files);
std::string PackageReplyBytes(const snapshot::Package& package);

}  // namespace palvero::server
