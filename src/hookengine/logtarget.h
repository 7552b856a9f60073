#pragma once

// The target of one hook event: the project folder, its binding and the conversation's agent,
// resolved once per event. It decides where the process's log records go.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "hookengine/event.h"
#include "workspace/binding.h"

namespace palvero::hookengine {

// The agent name of a conversation that holds none.
inline constexpr std::string_view kUnassigned = "unassigned";

struct logTarget {
  std::string root;  // the project folder used
  std::optional<base::Error> rootErr;
  workspace::Binding binding;
  std::optional<base::Error> bindingErr;  // a missing file too (base::IsNotExist)
  std::string conversationID;
  std::string home;  // the client home
  std::optional<base::Error> homeErr;
  std::optional<base::Error> statePathErr;  // naming the conversation store
  std::string agent = std::string(kUnassigned);
  bool assigned = false;
  std::string model;  // trimmed

  bool bound() const { return !rootErr && !bindingErr; }
  bool unbound() const { return !rootErr && bindingErr && base::IsNotExist(*bindingErr); }
};

// Where a hook finds the folders it needs; the defaults are the process's.
struct TargetSources {
  std::function<base::Result<std::string>()> working_dir;
  std::function<base::Result<std::string>()> client_home;
};
TargetSources ProcessTargetSources();

// Resolves the target and points the process's log file at it: no log file in a project
// without a binding, the agent's file for an assigned conversation, the conversation's
// "unassigned" file otherwise; the command layer's fallback file when none of these is known.
logTarget resolveLogTarget(const Event& event, const TargetSources& sources);

// "unassigned.<short conversation ID>.log"
std::string UnassignedLogName(std::string_view conversation_id);

}  // namespace palvero::hookengine
