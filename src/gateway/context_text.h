#pragma once

// The workspace context that the join and sync tools answer with: the same text the hooks
// inject, read from a mirrored snapshot. Until the hook engine's renderer is part of this
// build, a short form of it stands here: the stale warning, the workspace and agent banners
// and the overview block, in the renderer's exact lines. Both functions then become calls of
// the renderer (load, set the staleness, render).

#include <string>
#include <string_view>

#include "base/error.h"
#include "mirror/mirror.h"

namespace palvero::gateway {

inline constexpr std::string_view kNoCacheWarning =
    "[palvero warning: server unavailable; no cached workspace content]";
inline constexpr std::string_view kStaleWarning =
    "[palvero warning: server unavailable; using cached workspace content]";

// The full context of the snapshot for the agent; `stale` replaces what the state says.
base::Result<std::string> canonicalContext(const mirror::State& state, std::string_view workspace,
                                           std::string_view agent, bool stale);
// The text for a workspace of which no snapshot was ever mirrored.
std::string noCacheContext();

}  // namespace palvero::gateway
