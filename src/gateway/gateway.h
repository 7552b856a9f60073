#pragma once

// The gateway: what `palvero-client mcp` runs for one project. Towards the agent application
// it is an MCP server on standard input and output; towards the project's workspace server it
// is an MCP client of the server's "/mcp" endpoint. It advertises every server tool from the
// start-up catalog at once, so the application's first tool list is complete even when the
// server cannot be reached, then reconciles that list with the server's live one, forwards
// each server tool call with the caller's trusted identity, and reconnects when the server was
// away at start or a call fails.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "gateway/agent_identity.h"
#include "gateway/api/caller.h"
#include "gateway/api/extension.h"
#include "gateway/file_tools.h"
#include "gateway/identity.h"
#include "gateway/join.h"
#include "logging/logging.h"
#include "mcpsdk/client.h"
#include "mcpsdk/server.h"
#include "mirror/client.h"
#include "mirror/mirror.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"

namespace palvero::tailnet {
class Switching;
}

namespace palvero::gateway {

inline constexpr std::string_view kServerName = "palvero";
inline constexpr std::string_view kServerVersion = "v0.1.0";
inline constexpr std::string_view kClientName = "palvero-gateway";
inline constexpr std::string_view kClientVersion = "v0.1.0";

// The most server tools a live list may hold.
inline constexpr size_t kMaxRemoteTools = 1024;
// How long a forwarded call waits for the first connection attempt. The application is served
// at once (its first tool list is the start-up catalog); a call that comes early waits for the
// attempt this long, and the attempt goes on in the background after that.
inline constexpr std::chrono::seconds kFirstConnectBound{3};
// Pause between background connection attempts.
inline constexpr std::chrono::seconds kRetryInterval{5};

// The deadline of each request of the mirror's client.
inline constexpr std::chrono::seconds kMirrorTimeout{5};
// The limit of each roster request (registration and removal).
inline constexpr std::chrono::seconds kRosterTimeout{3};

// One mirrored snapshot of the workspace; an empty Path means no mirror.
using MirrorState = mirror::State;

// Starts the process's tailnet node for a server; true when it runs.
using TailnetStarter = std::function<base::Result<bool>(const std::string& server_url)>;
using ConversationText = std::function<std::string(const std::string& conversation_id)>;

struct Options {
  std::string ProjectRoot;
  std::string ClientHome;
  std::string Version;
  gateway::CallerSource CallerSource;  // none: HookArgumentCaller
  ConversationText JoinAddendum;
  std::string ExtraInstructions;
  ConversationText WatcherInstruction;
  TailnetStarter Tailnet;
  gateway::Extension Extension;
};

// What the gateway knows of its remote session and mirror (the status tool's view).
struct RemoteState {
  std::optional<workspace::Binding> binding;
  bool connected = false;
  std::string error;  // the last connection failure
  MirrorState mirror;
  std::string mirror_error;
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves MCP on standard input and output until the input ends or `stop` stops, then
  // closes the remote session; returns the MCP server's result.
  base::Result<> Run(std::stop_token stop);
  // The same on other descriptors.
  base::Result<> RunOn(std::stop_token stop, int in_fd, int out_fd);
  // Ends the background connection attempts and closes the remote session, if any.
  base::Result<> Close();
  // Reads the project binding again and connects to its server (after a failed call).
  base::Result<> Reconnect(std::stop_token stop);

  // The server tools of the last live list that were not advertised at start, sorted.
  std::vector<std::string> unseenTools() const;
  void setMirrorState(MirrorState state, std::optional<base::Error> err);
  RemoteState remoteState() const;

 private:
  friend base::Result<std::shared_ptr<Gateway>> NewGatewayWithOptions(std::stop_token stop,
                                                                      Options options);
  struct Connected {
    std::shared_ptr<mcpsdk::Client> session;
    std::map<std::string, mcpsdk::Tool> tools;
  };
  struct Assigned {
    std::string agent;
    workspace::Binding binding;
  };
  class FirstAttempt;

  Gateway(Options options, std::string root, std::string home, std::string conversations,
          std::shared_ptr<tailnet::Switching> transport);

  void addTools(std::vector<std::pair<mcpsdk::Tool, mcpsdk::ToolHandler>> tools);
  void addStartupCatalog(const std::string& server_url);
  void startConnecting(std::stop_token build_stop, const workspace::Binding& binding);
  base::Result<Connected> connectRemote(std::stop_token stop, const std::string& server_url);
  void installRemote(const workspace::Binding& binding, std::shared_ptr<mcpsdk::Client> session,
                     std::map<std::string, mcpsdk::Tool> tools);
  base::Result<> reconnect(std::stop_token stop, const workspace::Binding& binding);
  void retryRemote(std::stop_token stop, const workspace::Binding& binding);
  void setRemoteErr(const base::Error& err);

  // Caller identity of a call.
  base::Result<Extracted> caller(const mcpsdk::ToolCall& call);
  base::Result<Assigned> resolveAssigned(const std::string& conversation_id);
  base::Error notJoined(const std::string& conversation_id, std::string_view text);
  std::optional<std::string> agentOf(const std::string& conversation_id);
  std::pair<logging::Scoped, std::string> convLog(const std::string& conversation_id);
  mcpsdk::ToolHandler proxyHandler(const std::string& tool);
  // The shared-file tools (file_tools.cpp).
  void addFileTools();
  mcpsdk::ToolResult runFileTool(const std::string& tool, const FileToolFunc& run,
                                 const mcpsdk::ToolCall& call);
  mcpsdk::ToolResult forward(const std::string& tool, const mcpsdk::ToolCall& call);

  // The join, leave, status and sync tools (join.cpp).
  std::vector<std::pair<mcpsdk::Tool, mcpsdk::ToolHandler>> identityTools();
  mcpsdk::ToolResult handleJoin(const mcpsdk::ToolCall& call);
  mcpsdk::ToolResult handleLeave(const mcpsdk::ToolCall& call);
  mcpsdk::ToolResult handleStatus(const mcpsdk::ToolCall& call);
  mcpsdk::ToolResult handleSync(const mcpsdk::ToolCall& call);
  base::Result<bool> heldByOtherConversation(const std::string& conversation_id,
                                             const std::string& agent);
  void restoreBinding(const std::optional<workspace::Binding>& previous);
  Status status(const std::string& agent, bool assigned) const;

  // Roster registrations (roster.cpp). Without an identity nothing is sent.
  base::Result<> registerAgent(std::stop_token stop, const workspace::Binding& binding,
                               const mirror::AgentRegistration& registration);
  void unregisterIfUnused(std::stop_token stop, const workspace::Binding& binding,
                          const std::string& agent, const logging::Scoped& log);
  void refreshRegistrations(std::stop_token stop, const workspace::Binding& binding);

  const std::string project_root_;
  const std::string client_home_;
  mcpsdk::Server server_;
  const workspace::ConversationStore conversations_;
  const std::shared_ptr<tailnet::Switching> transport_;
  const mirror::Manager mirrors_;          // over the switching transport
  const mirror::HTTPClient roster_;        // the same transport, the roster's limit
  std::optional<agentIdentity> identity_;  // set while building; none: no registrations
  const gateway::CallerSource caller_source_;
  const ConversationText join_addendum_;
  const ConversationText watcher_instruction_;
  const TailnetStarter tailnet_;
  const gateway::Extension extension_;

  // Lock order: reconnect_mu_ before mu_. mu_ is held only for reads and updates in memory,
  // never across network traffic or file access.
  mutable std::shared_mutex mu_;
  std::mutex reconnect_mu_;                         // held for a whole reconnection
  std::optional<workspace::Binding> binding_;       // guarded by mu_
  std::shared_ptr<mcpsdk::Client> remote_;          // guarded by mu_
  std::set<std::string> remote_tool_names_;         // guarded by mu_
  std::map<std::string, mcpsdk::Tool> advertised_;  // guarded by mu_; before decoration
  std::set<std::string> startup_names_;             // guarded by mu_
  std::optional<base::Error> remote_err_;           // guarded by mu_
  MirrorState mirror_state_;                        // guarded by mu_
  std::optional<base::Error> mirror_err_;           // guarded by mu_

  std::shared_ptr<FirstAttempt> first_;  // none for an unbound project
  std::jthread connector_;               // the first connection and the background retries
};

// Builds the gateway for the options' project; `stop` is the command's run context, under
// which the background connection runs. Fails only for a project or home that cannot be
// resolved, or a binding file that exists but cannot be read; an unreachable server is no
// failure.
base::Result<std::shared_ptr<Gateway>> NewGatewayWithOptions(std::stop_token stop, Options options);

// Logs every request but tool calls at debug level, with its duration (and its protocol
// error, when it failed); tool calls are logged by their handlers.
mcpsdk::Middleware gatewayLoggingMiddleware();

}  // namespace palvero::gateway
