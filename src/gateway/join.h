#pragma once

// The four tools that manage one conversation's identity: join (bind the project when it is
// not bound yet, take an agent name, register it on the server's roster, connect, answer
// with the workspace's context), leave, status and sync. A join that fails once the name is
// registered undoes what it did, so the binding file and the conversation store stay as they
// were.

#include <string>
#include <string_view>

#include "base/error.h"
#include "mcpsdk/schema.h"
#include "mcpsdk/types.h"

namespace palvero::gateway {

inline constexpr std::string_view kToolJoin = "convoq_join";
inline constexpr std::string_view kToolLeave = "convoq_leave";
inline constexpr std::string_view kToolStatus = "convoq_status";
inline constexpr std::string_view kToolSync = "convoq_sync";

inline constexpr std::string_view kJoinDescription =
    "Join this conversation to an palvero workspace under an agent name. Agent names are unique "
    "across the workspace; the join fails if another client or project holds the name.";
inline constexpr std::string_view kLeaveDescription =
    "Release this conversation's palvero agent identity.";
inline constexpr std::string_view kStatusDescription =
    "Report this chat's palvero identity, binding, remote connection and mirror state, and "
    "whether its inbox watcher is running, with the exact way to start it when it is not. Use "
    "this to check the watcher, never process listings such as pgrep or pslist.";
inline constexpr std::string_view kSyncDescription =
    "Refresh the workspace mirror and return canonical full context.";
inline constexpr std::string_view kRoleDescription =
    "optional one-line description of this agent's role, shown to other agents in the roster";
inline constexpr std::string_view kTakeoverDescription =
    "take over an agent name held by another conversation, client, or project. The previous "
    "holder is not disconnected and can still act under the name until it leaves.";

// What a join asks for, every text trimmed.
struct joinArguments {
  std::string ServerURL;
  std::string Workspace;
  std::string AgentName;
  std::string Role;
  bool Takeover = false;
};

// The join's input schema comes from this table; the arguments themselves are read by
// parseJoinArguments, whose messages name each fault.
const mcpsdk::Record<joinArguments>& joinArgumentsRecord();
// The arguments after the hidden ones are removed; the first fault in the order of the
// members. A member given as null counts as present and of the wrong type.
base::Result<joinArguments> parseJoinArguments(const mcpsdk::Json& args);

// The status tool's answer; members in this order, empty texts left out.
struct MirrorStatus {
  bool available = false;  // the last known mirror state has a snapshot folder
  std::string snapshot_id;
  std::string path;
  bool stale = false;
  bool changed = false;
  std::string error;  // of the last refresh
};
struct Status {
  bool bound = false;
  std::string server;
  std::string workspace;
  std::string agent;
  bool assigned = false;
  bool remote_connected = false;
  std::string remote_error;
  MirrorStatus mirror;
  std::string watcher;  // "running" or "not running. " and how to start it; empty: not known
};
const mcpsdk::Record<Status>& statusRecord();

}  // namespace palvero::gateway
