#include "hookengine/logtarget.h"

#include "base/utf8.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "os/process.h"
#include "workspace/conversations.h"
#include "workspace/home.h"

namespace palvero::hookengine {

TargetSources ProcessTargetSources() {
  return TargetSources{
      .working_dir = [] { return os::WorkingDir(); },
      .client_home = [] { return workspace::ResolveClientHome(); },
  };
}

namespace {

// The client home, the conversation store and the conversation's agent, as far as they go.
void lookUpAgent(logTarget& t, const TargetSources& sources) {
  auto home = sources.client_home();
  if (!home) {
    t.homeErr = home.error();
    return;
  }
  t.home = std::move(*home);
  auto store = workspace::ConversationStatePath(t.home, t.root);
  if (!store) {
    t.statePathErr = store.error();
    return;
  }
  // The store is only ever replaced whole, so a read without its lock file sees one state or
  // the next; the hook on every tool call saves the lock file's creation and removal.
  if (auto agent = workspace::NewConversationStore(*store).Peek(t.conversationID);
      agent && *agent) {
    t.agent = **agent;
    t.assigned = true;
  }
}

}  // namespace

std::string UnassignedLogName(std::string_view conversation_id) {
  return "unassigned." + logging::ShortConversationID(conversation_id) + ".log";
}

logTarget resolveLogTarget(const Event& event, const TargetSources& sources) {
  logTarget t;
  t.conversationID = event.ConversationID;
  t.model = std::string(base::TrimSpace(event.Model));
  t.root = event.ProjectRoot;
  if (t.root.empty()) {
    auto wd = sources.working_dir();
    if (!wd) {
      t.rootErr = wd.error();
      return t;
    }
    t.root = std::move(*wd);
  }

  if (auto binding = workspace::ReadBinding(t.root)) {
    t.binding = std::move(*binding);
  } else {
    t.bindingErr = binding.error();
    // A hook in a project that is not bound leaves no log file behind.
    if (base::IsNotExist(*t.bindingErr)) logging::DiscardFileTarget();
  }

  if (t.conversationID.empty() || (!t.bound() && event.Kind != kPreTool)) return t;
  lookUpAgent(t, sources);
  if (t.bound()) {
    logging::SetFileTarget(t.assigned ? logging::AgentLogName(t.binding.Workspace, t.agent)
                                      : UnassignedLogName(t.conversationID));
  }
  return t;
}

}  // namespace palvero::hookengine
