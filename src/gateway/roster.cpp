// The gateway's side of the server's roster: a join registers its agent name, every
// successful reconnection refreshes the registrations of the project's agents, and a name that
// no conversation of the project holds any longer is removed.

#include <algorithm>
#include <set>

#include "base/format.h"
#include "gateway/gateway.h"
#include "logging/logging.h"
#include "workspace/names.h"

namespace palvero::gateway {
namespace {

// Placeholders are filled by position, so each call must pass its arguments in the order the
// format names them.
constexpr std::string_view kLogUnregisterSkipped = "gateway unregister skipped agent=%s error=%v";
constexpr std::string_view kLogUnregisterFailed = "gateway unregister failed agent=%s error=%v";
constexpr std::string_view kLogUnregistered = "gateway unregistered agent=%s workspace=%s";
constexpr std::string_view kLogRefreshSkipped = "gateway registration refresh skipped error=%v";
constexpr std::string_view kLogRefreshGone =
    "gateway registration refresh skipped agent=%s reason=not registered";
constexpr std::string_view kLogRefreshConflict =
    "gateway registration refresh conflict agent=%s workspace=%s: another client or project "
    "holds the name";
constexpr std::string_view kLogRefreshFailed =
    "gateway registration refresh failed agent=%s error=%v";
constexpr std::string_view kLogRefreshed = "gateway registration refreshed agent=%s workspace=%s";

}  // namespace

base::Result<> Gateway::registerAgent(std::stop_token stop, const workspace::Binding& binding,
                                      const mirror::AgentRegistration& registration) {
  // Without an identity this reports success and sends nothing, so an Ok result does not prove
  // that the name is registered.
  if (!identity_) return base::Ok();
  // The roster client's deadline is the request's limit.
  return roster_.RegisterAgent(stop, binding.Server, binding.Workspace, registration);
}

// Call it once the conversation's own assignment to the agent is gone; otherwise the scan finds
// that entry and keeps the name. Failures are only logged, since nothing is returned to the
// caller.
void Gateway::unregisterIfUnused(std::stop_token stop, const workspace::Binding& binding,
                                 const std::string& agent, const logging::Scoped& log) {
  if (!identity_) return;
  auto assignments = conversations_.Assignments();
  // Unreadable assignments cannot show that the name is unused, so the registration is kept.
  if (!assignments) {
    log.Warn(kLogUnregisterSkipped, agent, assignments.error());
    return;
  }
  // With c1 and c2 both on agent A, releasing c1 still finds A under c2 and returns. An empty map
  // falls through to the removal.
  for (const auto& [_, held] : *assignments) {
    if (held == agent) return;  // still in use: the registration stays
  }
  auto removed = roster_.UnregisterAgent(stop, binding.Server, binding.Workspace, agent,
                                         identity_->clientID, identity_->projectKey);
  if (!removed) {
    log.Warn(kLogUnregisterFailed, agent, removed.error());
    return;
  }
  log.Info(kLogUnregistered, agent, binding.Workspace);
}

// Goes through registerAgent once for each assigned name; a name that fails is logged and the loop
// moves on to the next, so one conflict does not hold back the others.
void Gateway::refreshRegistrations(std::stop_token stop, const workspace::Binding& binding) {
  if (!identity_) return;
  auto assignments = conversations_.Assignments();
  if (!assignments) {
    logging::L_warn(kLogRefreshSkipped, assignments.error());
    return;
  }
  // Several conversations may share an agent: assignments A, B, A give two registrations, A then
  // B.
  std::set<std::string> names;  // distinct, in byte order
  for (const auto& [_, agent] : *assignments) names.insert(agent);
  for (const std::string& agent : names) {
    auto r = registerAgent(stop, binding, identity_->refresh(agent));
    // An expected outcome stays at debug level; a name held elsewhere or any other error is a
    // warning. None of these branches changes the assignments, so a failed name is tried again at
    // the next refresh while a conversation holds it.
    if (r) {
      logging::L_debug(kLogRefreshed, agent, binding.Workspace);
    } else if (base::Is(r.error(), mirror::ErrAgentNotRegistered)) {
      logging::L_debug(kLogRefreshGone, agent);
    } else if (base::Is(r.error(), mirror::ErrAgentNameInUse)) {
      logging::L_warn(kLogRefreshConflict, agent, binding.Workspace);
    } else {
      logging::L_warn(kLogRefreshFailed, agent, r.error());
    }
  }
}

}  // namespace palvero::gateway
