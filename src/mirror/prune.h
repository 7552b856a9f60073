#pragma once

// Removal of snapshot folders nobody needs any more: neither current nor among the newest
// others, and old enough that no reader that found them through the pointer still reads them.

#include <string>
#include <string_view>

#include "base/time.h"

namespace palvero::mirror {

// Deletes, below the snapshots folder, staging and quarantine folders (names beginning with
// ".") at least pruneMinAge old, and snapshot folders other than the current one past the
// keepSnapshots newest that are at least that old. Files are never touched; failures are
// logged, never returned.
void pruneSnapshots(const std::string& snapshots, std::string_view current, base::Time now);

}  // namespace palvero::mirror
