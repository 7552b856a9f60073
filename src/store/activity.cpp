// Agents' live activity from their hooks' reports: kept in memory, in the agent's record and
// as "activity" and "tool" events.

#include <string>

#include "base/path.h"
#include "logging/logging.h"
#include "store/agents.h"
#include "store/core.h"
#include "store/errors.h"
#include "store/record_rules.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kReportPrompt = "prompt";
constexpr std::string_view kReportStop = "stop";
constexpr std::string_view kReportTool = "tool=";

constexpr std::string_view kEventTool = "tool";
constexpr std::string_view kEventActivity = "activity";
constexpr std::string_view kSummaryRan = " ran ";
constexpr std::string_view kSummaryIs = " is ";

constexpr std::string_view kLogActivityFailed =
    "store agent_activity failed workspace=%s agent=%s error=%v";

struct Report {
  std::string_view activity;  // empty: not a report we know
  std::string tool;
};

Report ParseReport(std::string_view text) {
  if (text == kReportPrompt) return {kActivityWorking, {}};
  if (text == kReportStop) return {kActivityIdle, {}};
  if (text.starts_with(kReportTool)) {
    return {kActivityWorking, sanitizeLine(text.substr(kReportTool.size()), kMaxFieldLength)};
  }
  return {};
}

std::string LiveKey(std::string_view workspace, std::string_view agent) {
  std::string key(workspace);
  key += '/';
  key += agent;
  return key;
}

}  // namespace

void Agents::RecordActivity(std::string_view workspace, std::string_view agent,
                            std::string_view text) {
  if (!TouchableName(workspace, agent)) return;
  const Report r = ParseReport(text);
  if (r.activity.empty()) return;
  const base::Time at = core_.now();
  const std::string key = LiveKey(workspace, agent);

  bool changed = false;
  bool tool_due = false;
  {
    std::lock_guard lock(touch_mu_);
    if (!live_.contains(key) &&
        (live_.size() >= kMaxTrackedAgents || at.Sub(live_pruned_) >= kLiveActivityRetention)) {
      pruneLiveLocked(at);
    }
    LiveState& live = live_[key];
    live.reported_at = at;
    changed = live.activity != r.activity;
    tool_due = !r.tool.empty() &&
               (live.last_tool_at.IsZero() || at.Sub(live.last_tool_at) >= kLastToolWriteMinGap);
    if (!changed && !tool_due) return;
    live.activity = std::string(r.activity);
    if (tool_due) live.last_tool_at = at;
  }

  {
    auto lock = lockRecord(workspace, agent);
    auto dir = agentsDir(workspace);
    if (dir) {
      const std::string path = base::JoinPath(*dir, std::string(agent) + ".md");
      auto current = readAgentFile(path);
      if (current && current->found) {
        AgentRecord& record = current->record;
        const std::string stamp = AgentStamp(at);
        if (changed) {
          // The state current now, not the one this report set: a report that came later
          // may already have changed it and written its record first.
          std::string activity(r.activity);
          {
            std::lock_guard touch(touch_mu_);
            if (auto it = live_.find(key); it != live_.end()) activity = it->second.activity;
          }
          record.Activity = std::move(activity);
          record.ActivityAt = stamp;
        }
        if (tool_due) {
          record.LastTool = r.tool;
          record.LastToolAt = stamp;
        }
        // Flushed with the workspace lock released; a later report's write starts from this
        // one once it is in place.
        if (auto ok = landRecord(lock, agent, path, record, [] {}); !ok) {
          logging::L_warn(kLogActivityFailed, workspace, agent, ok.error());
        } else {
          std::lock_guard touch(touch_mu_);
          if (auto it = live_.find(key); it != live_.end()) it->second.registered = true;
        }
      }
    }
  }

  if (tool_due) {
    core_.emit(workspace, agent, kEventTool, std::string(agent) + std::string(kSummaryRan) + r.tool,
               "");
  }
  if (changed) {
    core_.emit(workspace, agent, kEventActivity,
               std::string(agent) + std::string(kSummaryIs) + std::string(r.activity), "");
    core_.notify(workspace);
  }
}

std::string Agents::AgentActivity(std::string_view workspace, std::string_view agent) {
  if (std::optional<std::string> live = LiveActivity(workspace, agent)) return *live;
  return RecordedActivity(workspace, agent);
}

std::optional<std::string> Agents::LiveActivity(std::string_view workspace,
                                                std::string_view agent) {
  return std::move(LiveActivities(workspace, {agent})[0]);
}

std::vector<std::optional<std::string>> Agents::LiveActivities(
    std::string_view workspace, const std::vector<std::string_view>& agents) {
  std::vector<std::optional<std::string>> out(agents.size());
  std::string key = LiveKey(workspace, "");  // each agent's key is this and its name
  const size_t prefix = key.size();
  std::lock_guard lock(touch_mu_);
  for (size_t i = 0; i < agents.size(); ++i) {
    if (!workspace::IsSlug(agents[i])) {
      out[i] = "";
      continue;
    }
    key.resize(prefix);
    key += agents[i];
    if (auto it = live_.find(key); it != live_.end()) out[i] = it->second.activity;
  }
  return out;
}

std::string Agents::RecordedActivity(std::string_view workspace, std::string_view agent) {
  if (!workspace::IsSlug(agent)) return "";
  auto lock = core_.LockWorkspace(workspace);
  auto dir = agentsDir(workspace);
  if (!dir) return "";
  auto current = readAgentFile(base::JoinPath(*dir, std::string(agent) + ".md"));
  if (!current || !current->found) return "";
  return current->record.Activity;
}

base::Result<std::map<std::string, std::string, std::less<>>> Agents::RecordedActivities(
    std::string_view workspace) {
  std::map<std::string, std::string, std::less<>> out;
  auto lock = core_.LockWorkspace(workspace);
  // As RecordedActivity: a record that cannot be read has no activity.
  TRY(visitAgentsLocked(workspace, [&](const AgentRecord& a) {
    if (!a.Activity.empty()) out.emplace(a.Name, a.Activity);
  }));
  return out;
}

}  // namespace palvero::store
