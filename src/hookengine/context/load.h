#pragma once

// Reads the workspace context from a mirrored snapshot: the rules, overview, roster, task
// lists, settings, memory index, the count of new notes and the agent's inbox. Everything
// comes from the local mirror; nothing goes over the network.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "hookengine/context/context.h"
#include "mirror/mirror.h"

namespace palvero::hookengine {

// The memories the index shows, newest first.
inline constexpr int memoryIndexLimit = 20;
// A memory's index line is cut to this many characters (code points).
inline constexpr size_t kMemoryLineLimit = 100;

// Every rule file must begin with these bytes.
inline constexpr std::string_view kRuleHeading = "# palvero workspace rule: ";

// The context of the workspace for the agent. An empty agent (a subagent) gets no new notes
// and no inbox. Stale, NoCache and Subagent are left false for the caller to set. Any failure
// but a missing file or folder fails the whole load.
base::Result<Context> LoadContext(const mirror::State& state, std::string_view workspace,
                                  std::string_view agent);

// The agent's inbox, oldest first; none for an empty agent.
base::Result<std::vector<Message>> LoadMessages(const mirror::State& state, std::string_view agent);

}  // namespace palvero::hookengine
