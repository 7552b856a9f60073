#pragma once

// Who makes a tool call. The workspace server takes the caller of every call from what the
// gateway tells it, so the gateway must learn the caller from the call itself: the agent
// application's pre-tool hook puts hidden arguments into every call, naming the conversation
// and what the hook saw; applications without such hooks have a driver whose caller source
// reads the identity its own way, usually on top of the hidden arguments.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcpsdk/types.h"

namespace palvero::gateway {

// Every argument whose name begins with this belongs to the system, never to the tool.
inline constexpr std::string_view kHiddenArgumentPrefix = "_convoq_";
inline constexpr std::string_view kArgConversationID = "_convoq_conversation_id";
inline constexpr std::string_view kArgClientVersion = "_convoq_client_version";
inline constexpr std::string_view kArgModel = "_convoq_model";
inline constexpr std::string_view kArgProjectRoot = "_convoq_project_root";

inline constexpr std::string_view kErrMissingIdentity = "missing trusted conversation identity";
inline constexpr std::string_view kErrInvalidIdentity = "invalid trusted conversation identity";

// The trusted identity of one tool call.
struct Caller {
  std::string ConversationID;  // never empty in an accepted call
  std::string ClientVersion;   // the application's version; may be empty
  std::string Model;           // may be empty
  std::string Client;          // the application's name when the source knows it
  std::string ProjectRoot;     // the project root the calling side saw; may be empty
};

// Reads the caller of a call: the request (its "_meta" and the session's client information
// from initialisation) and its arguments as a JSON object, hidden arguments still in place.
using CallerSource =
    std::function<base::Result<Caller>(const mcpsdk::ToolCall& request, const mcpsdk::Json& args)>;

// The agent name of a conversation, or nothing when it has none (or it cannot be told).
using AgentLookup = std::function<std::optional<std::string>(const std::string& conversation_id)>;

// The default caller source: the conversation from "_convoq_conversation_id" (a text that is
// not empty, taken as it is), the version, model and project root from their hidden arguments,
// trimmed (empty when absent or not a text). The request is not consulted.
base::Result<Caller> HookArgumentCaller(const mcpsdk::ToolCall& request, const mcpsdk::Json& args);

}  // namespace palvero::gateway
