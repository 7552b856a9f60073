#pragma once

// The agents of a workspace: the registry's record (one file per agent below "agents", shown
// to agents as the roster and returned as JSON by the roster route and the list-agents tool)
// and the operations on it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace palvero::store {

// One agent of a workspace. The YAML key in the file and the JSON key in replies are the
// same (see AgentRecordJSON); the owner of a name is the pair (ClientID, ProjectKey).
struct AgentRecord {
  std::string Name;
  std::string Role;
  std::string ClientID;    // hex, 16 to 128 characters
  std::string ProjectKey;  // hex, 16 to 128 characters
  std::string Project;
  std::string Host;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  std::string Client;
  std::string ClientVersion;
  std::string Model;
  std::string PalveroVersion;
  std::string JoinedAt;  // RFC 3339, set by the server
  std::string LastSeen;  // RFC 3339, set by the server
  std::string ViaKind;   // "local", "ip" or "tailnet"
  std::string Via;       // the peer's address ("ip") or device name ("tailnet")
  std::string ViaAt;
  std::string Activity;  // "working" or "idle"
  std::string ActivityAt;
  std::string LastTool;
  std::string LastToolAt;
  // Never stored: filled by listings from the waiter registry.
  bool Listening = false;
  std::string Wake;  // "wait" or "monitor"

  bool operator==(const AgentRecord&) const = default;
};

inline constexpr size_t kMaxRoleLength = 120;
inline constexpr size_t kMaxFieldLength = 128;
// Least time between two touch writes of one agent while its model stays the same.
inline constexpr base::Duration kTouchWriteMinGap = std::chrono::seconds(60);
// A "working" agent without a sign of life for this long is listed as "idle".
inline constexpr base::Duration kWorkingTimeout = std::chrono::seconds(300);
// Least time between two "tool" events (and record writes) of one agent.
inline constexpr base::Duration kLastToolWriteMinGap = std::chrono::seconds(5);
// The memory kept per agent name (last touch, live activity) is bounded: a caller may name any
// agent, so names it makes up must not grow the server without end. A touch is of no use
// once kTouchWriteMinGap has passed (the next one writes anyway), a live activity once
// kLiveActivityRetention has passed without a report (the next report counts as a change);
// past kMaxTrackedAgents names, the oldest go first, names without a record before those of
// registered agents.
inline constexpr base::Duration kLiveActivityRetention = std::chrono::seconds(300);
inline constexpr size_t kMaxTrackedAgents = 4096;

inline constexpr std::string_view kActivityWorking = "working";
inline constexpr std::string_view kActivityIdle = "idle";

// One field of the agent record, the same key in the record file, in JSON replies, in the
// registration body and in the list-agents tool's output. Exactly one of text and flag is
// set.
struct AgentField {
  std::string_view key;
  std::string AgentRecord::*text = nullptr;
  bool AgentRecord::*flag = nullptr;
  bool always = false;  // written and sent even when empty; else left out when empty
  bool stored = true;   // kept in the record file; the others are filled by listings
};

// The agent record's fields in their one order.
inline constexpr AgentField kAgentFields[] = {
    {.key = "name", .text = &AgentRecord::Name, .always = true},
    {.key = "role", .text = &AgentRecord::Role},
    {.key = "client_id", .text = &AgentRecord::ClientID, .always = true},
    {.key = "project_key", .text = &AgentRecord::ProjectKey, .always = true},
    {.key = "project", .text = &AgentRecord::Project},
    {.key = "host", .text = &AgentRecord::Host},
    {.key = "os", .text = &AgentRecord::OS},
    {.key = "os_version", .text = &AgentRecord::OSVersion},
    {.key = "arch", .text = &AgentRecord::Arch},
    {.key = "client", .text = &AgentRecord::Client},
    {.key = "client_version", .text = &AgentRecord::ClientVersion},
    {.key = "model", .text = &AgentRecord::Model},
    {.key = "palvero_version", .text = &AgentRecord::PalveroVersion},
    {.key = "joined_at", .text = &AgentRecord::JoinedAt},
    {.key = "last_seen", .text = &AgentRecord::LastSeen},
    {.key = "via_kind", .text = &AgentRecord::ViaKind},
    {.key = "via", .text = &AgentRecord::Via},
    {.key = "via_at", .text = &AgentRecord::ViaAt},
    {.key = "activity", .text = &AgentRecord::Activity},
    {.key = "activity_at", .text = &AgentRecord::ActivityAt},
    {.key = "last_tool", .text = &AgentRecord::LastTool},
    {.key = "last_tool_at", .text = &AgentRecord::LastToolAt},
    {.key = "listening", .flag = &AgentRecord::Listening, .stored = false},
    {.key = "wake", .text = &AgentRecord::Wake, .stored = false},
};

// The record as a JSON object: keys in field order, empty optional fields left out;
// "listening" and "wake" only when set.
nlohmann::ordered_json AgentRecordJSON(const AgentRecord& record);

// 16 to 128 bytes of hex digits (either case), an even number of them.
bool isHexID(std::string_view text);

// ---- The record files. ----

// Checks the owner and the name and cleans every text field to one line; clears the fields
// only the server sets.
base::Result<> validateAgentRecord(AgentRecord& record);

struct AgentFile {
  AgentRecord record;
  bool found = false;
};
// Reads agents/<name>.md without following a link; a missing file is not found, no error.
base::Result<AgentFile> readAgentFile(const std::string& path);
// The record as front matter with an empty body, replaced atomically (mode 0644).
base::Result<> writeAgentFile(const std::string& path, const AgentRecord& record);
// A time as the registry writes it: RFC 3339 in UTC to the second.
std::string AgentStamp(base::Time t);

// The roster text: one line per agent, in the given order (see agents.cpp).
std::string renderRoster(const std::vector<AgentRecord>& agents);

struct Via;
class Core;
class FolderWatches;
class WorkspaceLock;

// The agent registry (one record file per agent below "agents": registration, removal, the
// touch and route updates, listings, the roster) and the agents' live activity from their
// hooks' reports, kept in memory, in the agent's record and as "activity" and "tool" events.
class Agents {
 public:
  Agents(Core& core, FolderWatches& watches) : core_(core), watches_(watches) {}
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // ---- registry ----

  // Registers, refreshes (same owner) or, with takeover, replaces the agent's record. refresh
  // asks that the name be registered already and held by the caller.
  base::Result<> RegisterAgent(std::string_view workspace, AgentRecord incoming, bool takeover,
                               bool refresh);
  // Deletes the record when the caller owns it; removed is false (no error) when there is no
  // record or it belongs to another owner.
  base::Result<bool> UnregisterAgent(std::string_view workspace, std::string_view name,
                                     std::string_view client_id, std::string_view project_key);
  // Deletes the record without an owner check (the admin pages).
  base::Result<> RemoveAgent(std::string_view workspace, std::string_view name);
  // The agent was seen: LastSeen (and Model when given) of an existing record, written at
  // most once a minute unless the model changes. Never fails.
  void TouchAgent(std::string_view workspace, std::string_view name, std::string_view model);
  // The route of the agent's request, written when it changed. Never fails.
  void NoteAgentVia(std::string_view workspace, std::string_view name, const Via& via);
  // The records sorted by name, quiet "working" agents shown "idle", listening state filled.
  base::Result<std::vector<AgentRecord>> ListAgents(std::string_view workspace);
  // The snapshot's "roster.md".
  base::Result<std::string> RenderRoster(std::string_view workspace);
  // The record as listings show it: "working" becomes "idle" after kWorkingTimeout of quiet.
  AgentRecord settleActivity(AgentRecord record) const;

  // ---- activity ----

  // An activity report of the agent's hooks: "prompt", "stop" or "tool=" and a name. Unknown
  // reports and bad names are ignored. Never fails.
  void RecordActivity(std::string_view workspace, std::string_view agent, std::string_view report);
  // The activity last reported ("" when unknown), from memory or else from the record.
  std::string AgentActivity(std::string_view workspace, std::string_view agent);
  // The two halves of AgentActivity: the activity reported to this process, if any, and the
  // one in the agent's record ("" when none).
  std::optional<std::string> LiveActivity(std::string_view workspace, std::string_view agent);
  // LiveActivity of each of `agents` in one hold of its lock, in their order: for a check of
  // many agents at once.
  std::vector<std::optional<std::string>> LiveActivities(
      std::string_view workspace, const std::vector<std::string_view>& agents);
  std::string RecordedActivity(std::string_view workspace, std::string_view agent);
  // RecordedActivity of every agent that has a record, in one hold of the store lock; an
  // agent missing from the map has none (its activity is "").
  base::Result<std::map<std::string, std::string, std::less<>>> RecordedActivities(
      std::string_view workspace);

 private:
  // Last touch of an agent kept in memory.
  struct TouchState {
    base::Time at;
    std::string model;
    bool registered = false;  // the agent had a record when last written
  };
  // Live activity of an agent.
  struct LiveState {
    std::string activity;
    base::Time last_tool_at;
    base::Time reported_at;   // the last report that was taken
    bool registered = false;  // the agent's record holds the activity too
  };

  // Drop what is past its use, and past kMaxTrackedAgents the oldest entries (those of
  // names without a record first); the caller holds touch_mu_.
  void pruneTouchedLocked(base::Time now);
  void pruneLiveLocked(base::Time now);

  // A name the touch, route and activity updates accept: the slug form.
  static bool TouchableName(std::string_view workspace, std::string_view name);
  // The agents folder of a workspace, created when missing.
  base::Result<std::string> agentsDir(std::string_view workspace);
  // The workspace lock for a change of the agent's record: once the last change of the record
  // has landed, so that every change starts from the one before it.
  WorkspaceLock lockRecord(std::string_view workspace, std::string_view name);
  // The durable rewrite of the agent's record at `path`, decided under `lock` (lockRecord):
  // written and flushed with the lock released, put in place under it in the workspace's
  // order, where `announce` runs; returns once the folder is flushed. `lock` is released.
  base::Result<> landRecord(WorkspaceLock& lock, std::string_view name, const std::string& path,
                            const AgentRecord& record, const std::function<void()>& announce);
  // Records the last touch of an agent in memory; takes touch_mu_ (allowed inside the store
  // lock).
  void markTouched(std::string_view workspace, std::string_view name, std::string_view model,
                   base::Time at);
  // Calls `visit` with each record as stored, in name order, from the workspace's record
  // index, under the index's lock; the caller holds the workspace lock.
  base::Result<> visitAgentsLocked(std::string_view workspace,
                                   const std::function<void(const AgentRecord&)>& visit);
  base::Result<> deleteAgentRecordLocked(std::string_view workspace, std::string_view name,
                                         const std::string& path, std::string_view action);

  // The parsed records of one workspace, read again where its folder's watch tells of a
  // change: the registry's own writes and edits by hand alike.
  struct AgentIndex;
  std::shared_ptr<AgentIndex> agentIndex(std::string_view workspace);

  Core& core_;
  FolderWatches& watches_;
  std::mutex indexes_mu_;  // guards indexes_
  std::map<std::string, std::shared_ptr<AgentIndex>, std::less<>> indexes_;
  std::mutex touch_mu_;                        // guards the four below
  std::map<std::string, TouchState> touched_;  // "ws/agent"
  std::map<std::string, LiveState> live_;      // "ws/agent"
  base::Time touched_pruned_;                  // when the maps were last pruned
  base::Time live_pruned_;

  friend struct StoreTestAccess;
};

}  // namespace palvero::store
