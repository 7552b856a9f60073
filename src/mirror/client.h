#pragma once

// The JSON client of the workspace server's REST routes that every client process shares:
// health, snapshot identifiers, the snapshot, agent registration and removal, and the events
// long poll.
//
//   mirror::HTTPClient api = mirror::NewHTTPClientWithClient(transport, std::chrono::seconds(5));
//   auto ids = api.GetSnapshotID(stop, "http://127.0.0.1:7070", "main");
//
// Each call runs under its own deadline (`Timeout`) and reads at most `MaxResponseBytes` of a
// reply. A reply whose status is not 2xx is an error carrying a StatusError (found with
// base::As<StatusError>); nothing is retried or logged here: that is the callers' choice.
// A value never changes once built, so one value serves any number of concurrent calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "httpc/httpc.h"
#include "snapshot/snapshot.h"

namespace palvero::mirror {

// Another client or project holds the agent name (the server answered 409).
inline constexpr base::Sentinel ErrAgentNameInUse{
    "agent name is in use by another client or project"};
// A refresh registration found no registration to refresh (the server answered 404).
inline constexpr base::Sentinel ErrAgentNotRegistered{"agent is not registered"};

inline constexpr int64_t defaultMaxResponseBytes = 64 << 20;
// An error reply contributes at most this much of its body to the error's text.
inline constexpr size_t kMaxErrorBodyBytes = 4096;

inline constexpr std::string_view kClientBuildsHeader = "X-Palvero-Client-Builds";
inline constexpr std::string_view kAgentHeader = "X-Palvero-Agent";
inline constexpr std::string_view kModelHeader = "X-Palvero-Model";
inline constexpr std::string_view kActivityHeader = "X-Palvero-Activity";

// Receives the server's client-builds announcement (base URL as the caller gave it, header
// value) from every successful reply that carries one, in the thread that made the request.
// Set once when the process starts, before any request; empty until then.
using ClientBuildsFunc = std::function<void(std::string_view base_url, std::string_view value)>;
inline ClientBuildsFunc ClientBuildsSeen;

// The detail of a reply whose status is not 2xx.
struct StatusError final : base::ErrorDetail {
  int Code = 0;
  std::string Status;   // "404 Not Found"
  std::string Message;  // the server's error text
  // "unexpected HTTP status <Status>: <Message>"
  std::string Text() const;
};

struct Health {
  std::string Status;
};

struct SnapshotID {
  std::string Workspace;
  std::string ID;        // of the whole snapshot
  std::string ViewID;    // what the asking agent sees; only when an agent asked
  std::string SharedID;  // what every agent sees alike; only when an agent asked
};

struct InboxMessage {
  std::string ID;
  std::string Sender;
  std::string Recipient;
  std::string Kind;
  std::string Priority;
  std::string CreatedAt;
  std::string Content;
  friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

struct Events {
  std::string Workspace;
  std::string Agent;
  std::string SnapshotID;
  std::string ViewID;
  std::string Activity;
  std::vector<InboxMessage> Messages;
  bool Changed = false;
};

// What a caller reports with a snapshot-id request; the agent headers go out only with an
// agent.
struct SnapshotRequest {
  std::string Agent;
  std::string Model;
  std::string Activity;
};

// One roster entry as the gateway registers it.
struct AgentRegistration {
  std::string Name;
  std::string Role;
  std::string ClientID;
  std::string ProjectKey;
  std::string Project;
  std::string Host;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  std::string Client;
  std::string ClientVersion;
  std::string Model;
  std::string PalveroVersion;
  bool Takeover = false;
  bool Refresh = false;  // a re-registration of an agent that should be on the roster already
};

// The registration's request body: compact JSON, empty optional keys left out, no line feed.
std::string EncodeRegistration(const AgentRegistration& registration);

struct HTTPClient {
  // What carries the requests; none: the process's default client.
  std::shared_ptr<httpc::RoundTripper> Client;
  // The deadline of each whole call, from sending to the end of reading; must be positive.
  base::Duration Timeout{0};
  // The most reply bytes read; zero or negative: defaultMaxResponseBytes.
  int64_t MaxResponseBytes = 0;

  base::Result<Health> CheckHealth(std::stop_token stop, std::string_view base_url) const;
  base::Result<SnapshotID> GetSnapshotIDFor(std::stop_token stop, std::string_view base_url,
                                            std::string_view workspace,
                                            const SnapshotRequest& request) const;
  base::Result<SnapshotID> GetSnapshotID(std::stop_token stop, std::string_view base_url,
                                         std::string_view workspace) const;
  // Checks only the workspace name; the mirror verifies identifier and content.
  base::Result<snapshot::Package> GetSnapshot(std::stop_token stop, std::string_view base_url,
                                              std::string_view workspace) const;
  base::Result<> RegisterAgent(std::stop_token stop, std::string_view base_url,
                               std::string_view workspace,
                               const AgentRegistration& registration) const;
  base::Result<> UnregisterAgent(std::stop_token stop, std::string_view base_url,
                                 std::string_view workspace, std::string_view agent,
                                 std::string_view client_id, std::string_view project_key) const;
  // The server answers at once when `view_id` is not the agent's current view (or the
  // activity differs), else when something changes or `wait` (whole seconds) passes; the
  // Timeout must be longer than the wait.
  base::Result<Events> GetEvents(std::stop_token stop, std::string_view base_url,
                                 std::string_view workspace, std::string_view agent,
                                 std::string_view view_id, std::string_view activity,
                                 base::Duration wait, std::string_view wake) const;

 private:
  struct Call;
  base::Result<> doJSON(std::stop_token stop, const Call& call) const;
};

HTTPClient NewHTTPClientWithClient(std::shared_ptr<httpc::RoundTripper> client,
                                   base::Duration timeout);

// "sha256-" and 64 lower-case hex digits, the form every identifier used as a folder name
// must have; anything else is "invalid snapshot ID %q".
base::Result<> safeSnapshotID(std::string_view id);

// The URL of `route` ("/api/..." with an optional "?query") below the server's base URL: a
// tailnet URL is requested as http (the transport carries it over the tailnet), a path
// prefix of the base URL is kept.
base::Result<std::string> joinBaseURL(std::string_view base_url, std::string_view route);
// "/api/v1/workspaces/<ws>/<resource>" and "/api/v1/workspaces/<ws>/agents/<agent>"; the
// names are escaped as one path segment each.
std::string workspaceEndpoint(std::string_view workspace, std::string_view resource);
std::string agentEndpoint(std::string_view workspace, std::string_view agent);
// The text of an error reply: its JSON "error" member when it has one, else the trimmed bytes.
std::string serverErrorMessage(std::string_view body);

}  // namespace palvero::mirror
