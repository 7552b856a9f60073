#pragma once

// The workspace REST routes' own parts beyond their handlers (declared with the routes).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "snapshot/snapshot.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

// Bytes of a registration body that are read.
inline constexpr size_t kMaxRegistrationBytes = 16384;
inline constexpr std::chrono::seconds kDefaultEventsWait{30};
inline constexpr std::chrono::seconds kMaxEventsWait{300};

// The workspace folder's package with the rendered roster, tasks and client settings (each
// only when not empty).
base::Result<snapshot::Package> buildSnapshot(store::Store& store, const std::string& root,
                                              std::string_view workspace);
// The snapshot reply's bytes: what writeJSON writes for the package's record, made straight
// from the package (no JSON tree, which would hold every file once more).
std::string PackageReplyBytes(const snapshot::Package& package);

}  // namespace palvero::server
