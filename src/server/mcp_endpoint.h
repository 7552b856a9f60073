#pragma once

// The MCP endpoint "/mcp": one MCP server with the workspace tools over streamable HTTP, the
// origin of each session, and the identity of each tool call, which the caller names in the
// call's "_meta" (the gateway fills it in; no tool argument names a workspace or an agent).

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "httpd/httpd.h"
#include "mcpsdk/server.h"
#include "server/request_filter.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

inline constexpr std::string_view kMCPServerName = "palvero-server";
inline constexpr std::string_view kMCPServerVersion = "0.1.0";
// Sent to every client at initialisation.
extern const std::string_view kMCPInstructions;

// The "_meta" keys of a tool call that name the workspace and the calling agent.
inline constexpr std::string_view kMetaWorkspace = "com.palvero/workspace";
inline constexpr std::string_view kMetaAgent = "com.palvero/agent";

inline constexpr std::string_view kErrMissingMetadata = "missing trusted request metadata";
inline constexpr std::string_view kErrInvalidMetaKey = "missing or invalid _meta[%q]";
inline constexpr std::string_view kErrInvalidActor = "invalid trusted actor: %w";

// The identity of one authorised tool call.
struct trustedRequest {
  std::string workspace;
  std::string actor;
};

// The MCP server of the endpoint: identity, instructions, the logging middleware and the 25
// tools. newMCPHandler (routes.h) serves it over streamable HTTP.
base::Result<mcpsdk::Server> newMCPServer(store::Store& store);

// Reads and checks the two metadata keys of a tool call (null: no request).
base::Result<trustedRequest> trustedMetadata(const mcpsdk::RequestContext* request);
// The first step of every tool: the identity, the agent touched as seen, and the session's
// latest origin noted on its record.
base::Result<trustedRequest> authorize(store::Store& store, const mcpsdk::ToolCall& call);

// The latest origin of each live MCP session. Only sessions that the transport started are
// kept, and a session's entry goes when the session ends, so neither a made-up session header
// nor a long-running server with many past sessions makes the map grow.
class sessionViaMap {
 public:
  void started(const std::string& session_id);
  void ended(const std::string& session_id);
  // Records the origin of a request of a live session; nothing for an unknown session or an
  // empty origin.
  void note(const std::string& session_id, const store::Via& via);
  std::optional<store::Via> find(const std::string& session_id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, store::Via> vias_;  // empty store::Via: no origin seen yet
};

// The process's one map.
sessionViaMap& sessionVias();
// The origin stored for the session, when one was.
std::optional<store::Via> recentVia(const std::string& session_id);

// Logs every incoming message's outcome: failures at debug, tool results flagged as errors
// at warning level, everything else at debug.
mcpsdk::Middleware logMCPMethods(std::string component);
// The tool name of a tools/call request; empty for any other message.
std::string calledTool(const mcpsdk::RequestContext& request);
// The result's texts as one clean line of at most 128 characters, for the log.
std::string resultText(const mcpsdk::ToolResult& result);

// Registers the 25 tools of the tool table on the server (mcp_tools.cpp). A tool missing
// from the table fails with "unknown remote tool <name>", which stops the server's start.
base::Result<> addRemoteTools(mcpsdk::Server& server, store::Store& store);

}  // namespace palvero::server
