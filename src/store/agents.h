#pragma once

// The agent registry's record: one file per agent below "agents", shown to agents as the
// roster and returned as JSON by the roster route and the list-agents tool.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace palvero::store {

// One agent of a workspace. The YAML key in the file and the JSON key in replies are the
// same (see agentRecordJSON); the owner of a name is the pair (ClientID, ProjectKey).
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

inline constexpr size_t maxRoleLength = 120;
inline constexpr size_t maxFieldLength = 128;
// Least time between two touch writes of one agent while its model stays the same.
inline constexpr base::Duration touchWriteMinGap = std::chrono::seconds(60);
// A "working" agent without a sign of life for this long is listed as "idle".
inline constexpr base::Duration workingTimeout = std::chrono::seconds(300);
// Least time between two "tool" events (and record writes) of one agent.
inline constexpr base::Duration lastToolWriteMinGap = std::chrono::seconds(5);

inline constexpr std::string_view kActivityWorking = "working";
inline constexpr std::string_view kActivityIdle = "idle";

// The record as a JSON object: keys in field order, empty optional fields left out;
// "listening" and "wake" only when set.
nlohmann::ordered_json agentRecordJSON(const AgentRecord& record);

// 16 to 128 bytes of hex digits (either case), an even number of them.
bool isHexID(std::string_view text);

// ---- Internals of the registry, shared by the store's files. ----

// A name the touch, route and activity updates accept: the slug form.
bool touchableName(std::string_view workspace, std::string_view name);
// Checks the owner and the name and cleans every text field to one line; clears the fields
// only the server sets.
base::Result<> validateAgentRecord(AgentRecord& record);
// The existing record with each descriptive field the incoming one has non-empty.
AgentRecord mergeAgentRecord(const AgentRecord& existing, const AgentRecord& incoming);

struct agentFile {
  AgentRecord record;
  bool found = false;
};
// Reads agents/<name>.md without following a link; a missing file is not found, no error.
base::Result<agentFile> readAgentFile(const std::string& path);
// The record as front matter with an empty body, replaced atomically (mode 0644).
base::Result<> writeAgentFile(const std::string& path, const AgentRecord& record);
// The bytes of a regular file, read without following a link in its place and without
// blocking on a FIFO. A missing file gives the not-exist error; anything but a regular file
// gives ErrUnsafePath wrapped by `not_regular` ("%w: ...").
base::Result<std::string> readRegularFile(const std::string& path, std::string_view not_regular);
// A time as the registry writes it: RFC 3339 in UTC to the second.
std::string agentStamp(base::Time t);

// The roster text: one line per agent, in the given order (see store_agents.cpp).
std::string renderRoster(const std::vector<AgentRecord>& agents);

}  // namespace palvero::store
