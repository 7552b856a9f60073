#pragma once

// The workspace context that the join and sync tools answer with: the same text the hooks
// inject, loaded from a mirrored snapshot and rendered by the hook engine's context library.

#include <string>
#include <string_view>

#include "base/error.h"
#include "mirror/mirror.h"

namespace palvero::gateway {

// The full context of the snapshot for the agent; `stale` replaces what the state says.
base::Result<std::string> canonicalContext(const mirror::State& state, std::string_view workspace,
                                           std::string_view agent, bool stale);
// The text for a workspace of which no snapshot was ever mirrored.
std::string noCacheContext();

}  // namespace palvero::gateway
