#pragma once

// The MCP endpoint "/mcp": one MCP server with the workspace tools over streamable HTTP, the
// origin of each session, and the identity of each tool call, which the caller names in the
// call's "_meta" (the gateway fills it in; no tool argument names a workspace or an agent).
// The tools themselves are in mcp_tools.cpp, their reply texts in reply_texts.h and their
// output records in tool_outputs.h.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "httpd/httpd.h"
#include "mcpsdk/server.h"
#include "server/request_filter.h"
#include "store/documents.h"
#include "store/via.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

inline constexpr std::string_view kMCPServerName = "palvero-server";
inline constexpr std::string_view kMCPServerVersion = "0.1.0";
// Sent to every client at initialisation.
extern const std::string_view kMCPInstructions;

// MCP sessions of the endpoint: one without a request for this long ends (its client starts
// a new one on the 404), and past this many live ones a new session ends the one idle the
// longest. A gateway keeps one session; an idle hour of its agent costs it one new
// initialize.
inline constexpr std::chrono::minutes kSessionIdleTimeout{30};
inline constexpr size_t kMaxSessions = 4096;

// The "_meta" keys of a tool call that name the workspace and the calling agent.
inline constexpr std::string_view kMetaWorkspace = "com.palvero/workspace";
inline constexpr std::string_view kMetaAgent = "com.palvero/agent";

inline constexpr std::string_view kErrMissingMetadata = "missing trusted request metadata";
inline constexpr std::string_view kErrInvalidMetaKey = "missing or invalid _meta[%q]";
inline constexpr std::string_view kErrInvalidActor = "invalid trusted actor: %w";

// The identity of one authorised tool call.
struct TrustedRequest {
  std::string workspace;
  std::string actor;
};

// Reads and checks the two metadata keys of a tool call (null: no request).
base::Result<TrustedRequest> trustedMetadata(const mcpsdk::RequestContext* request);

// The latest origin of each live MCP session. Only sessions that the transport started are
// kept, and a session's entry goes when the session ends, so neither a made-up session header
// nor a long-running server with many past sessions makes the map grow.
class SessionViaMap {
 public:
  void Started(const std::string& session_id);
  void Ended(const std::string& session_id);
  // Records the origin of a request of a live session; nothing for an unknown session or an
  // empty origin.
  void Note(const std::string& session_id, const store::Via& via);
  std::optional<store::Via> Find(const std::string& session_id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, store::Via> vias_;  // empty Via: no origin seen yet
};

// The MCP endpoint on one store: the MCP server with the workspace tools and what the tools
// share, the origin of each session that the HTTP transport notes. It must outlive the
// servers it makes; a handler it makes keeps it alive itself, so NewHandler needs it owned
// by a std::shared_ptr.
class MCPEndpoint : public std::enable_shared_from_this<MCPEndpoint> {
 public:
  explicit MCPEndpoint(store::Store& store) : store_(store) {}
  MCPEndpoint(const MCPEndpoint&) = delete;
  MCPEndpoint& operator=(const MCPEndpoint&) = delete;

  store::Store& store() const { return store_; }

  // The MCP server: identity, instructions, the logging middleware and the 25 tools. A tool
  // missing from the tool table fails with "unknown remote tool <name>".
  base::Result<mcpsdk::Server> NewServer();
  // A new server over streamable HTTP, noting the origin of each session's requests.
  base::Result<httpd::Handler> NewHandler();

  // The first step of every tool: the identity, the agent touched as seen, and the session's
  // latest origin noted on its record.
  base::Result<TrustedRequest> authorize(const mcpsdk::ToolCall& call);
  // The origin stored for the session, when one was.
  std::optional<store::Via> recentVia(const std::string& session_id) const;
  const SessionViaMap& sessionVias() const { return session_vias_; }

 private:
  store::Store& store_;
  SessionViaMap session_vias_;
};

// Logs every incoming message's outcome: failures at debug, tool results flagged as errors
// at warning level, everything else at debug.
mcpsdk::Middleware logMCPMethods(std::string component);
// The tool name of a tools/call request; empty for any other message.
std::string calledTool(const mcpsdk::RequestContext& request);
// The result's texts as one clean line of at most 128 characters, for the log.
std::string resultText(const mcpsdk::ToolResult& result);

}  // namespace palvero::server
