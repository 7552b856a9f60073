#pragma once

// What interrupted atomic writes leave: a write cut off by a crash leaves its temporary file
// (".name.tmp-" and hex digits) beside the record it was to replace. Readers pass such files
// over; these remove them from the folders the store writes, at the server's start and, once
// they are older than kLeftoverAge, at every sweep.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace palvero::store {

class Core;

// Older than this, a temporary file belongs to no write still under way.
inline constexpr base::Duration kLeftoverAge = std::chrono::minutes(5);

// Removes the leftovers modified before `cutoff` in one open folder, whose writes the caller
// holds the lock of; returns how many went. Failures are logged and passed over.
size_t RemoveLeftoversIn(int dir, const std::string& shown, std::string_view workspace,
                         base::Time cutoff);
// The same in every record folder of the workspace (the workspace folder, rules, notes,
// memories, catch-up marks, inboxes, the archive, scheduled messages, agents, task lists),
// under the store lock. Missing folders are no failure.
size_t RemoveRecordLeftovers(Core& core, std::string_view workspace, base::Duration min_age);

}  // namespace palvero::store
