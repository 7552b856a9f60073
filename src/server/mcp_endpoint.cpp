/*
 * Serves the workspace tools over MCP and establishes who makes each call and where it comes from.
 * The HTTP handler notes a request's origin under its session id and then lets the transport run
 * the request; the tool's authorize step reads the caller from the metadata and copies the stored
 * origin to the agent's record. The session map links the two sides and has its own mutex. The
 * transport's start callback must have entered a session before an origin can be noted for it.
 */
#include "server/mcp_endpoint.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "http/escape.h"
#include "logging/logging.h"
#include "mcpsdk/http_server.h"
#include "server/mcp_tools.h"
#include "store/record_rules.h"
#include "store/store.h"
#include "tooldefs/instructions.h"
#include "workspace/names.h"

namespace palvero::server {
namespace {

constexpr std::string_view kLogRequestFailed =
    "mcp request component=%s method=%s duration=%s error=%v";
constexpr std::string_view kLogToolError =
    "mcp tool error component=%s tool=%s duration=%s error=%s";
constexpr std::string_view kLogRequest = "mcp request component=%s method=%s duration=%s";

constexpr std::string_view kServerComponent = "server";
constexpr size_t kResultTextLimit = 128;

// A missing flag, or one that is not a boolean, counts as success.
bool IsErrorResult(const mcpsdk::Json& result) {
  if (!result.is_object()) return false;
  auto flag = result.find("isError");
  return flag != result.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

const std::string_view kMCPInstructions = tooldefs::kServerInstructions;

// ---- caller identity ----

base::Result<TrustedRequest> trustedMetadata(const mcpsdk::RequestContext* request) {
  if (request == nullptr || !request->params.is_object()) {
    return base::Error(std::string(kErrMissingMetadata));
  }
  const mcpsdk::Json& meta = request->meta;
  // An absent key, a value that is not a string and metadata that is not an object all come back
  // as empty text, so the two emptiness checks below cover every such case.
  auto text = [&meta](std::string_view key) -> std::string {
    if (!meta.is_object()) return "";
    auto it = meta.find(std::string(key));
    if (it == meta.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  TrustedRequest out;
  out.workspace = text(kMetaWorkspace);
  if (out.workspace.empty()) return base::Errorf(kErrInvalidMetaKey, kMetaWorkspace);
  out.actor = text(kMetaAgent);
  if (out.actor.empty()) return base::Errorf(kErrInvalidMetaKey, kMetaAgent);
  // The slug is checked here, before the store sees the name; the rule's own explanation goes into
  // the error.
  if (auto valid = workspace::ValidateAgentSlug(out.actor); !valid) {
    return base::Errorf(kErrInvalidActor, valid.error());
  }
  return out;
}

// The identity is settled first, so a call with bad metadata returns before the store is touched.
// The origin is passed on only if the session has one; a server driven without HTTP notes none.
base::Result<TrustedRequest> MCPEndpoint::authorize(const mcpsdk::ToolCall& call) {
  TrustedRequest who = TRY(trustedMetadata(&call.context()));
  store_.agents().TouchAgent(who.workspace, who.actor, "");
  if (auto via = recentVia(call.session_id())) {
    store_.agents().NoteAgentVia(who.workspace, who.actor, *via);
  }
  return who;
}

std::optional<store::Via> MCPEndpoint::recentVia(const std::string& session_id) const {
  if (session_id.empty()) return std::nullopt;
  return session_vias_.Find(session_id);
}

// ---- session origins ----

void SessionViaMap::Started(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Leaves an existing entry as it is, so a repeated start would not wipe an origin already noted.
  vias_.try_emplace(session_id);
}

void SessionViaMap::Ended(const std::string& session_id) {
  std::lock_guard lock(mu_);
  vias_.erase(session_id);
}

void SessionViaMap::Note(const std::string& session_id, const store::Via& via) {
  // An empty origin is dropped rather than stored, so the last known one survives a request that
  // carries none.
  if (session_id.empty() || via.empty()) return;
  std::lock_guard lock(mu_);
  // Uses find and not operator[], which would insert an entry for whatever id a request header
  // holds.
  auto it = vias_.find(session_id);
  if (it != vias_.end()) it->second = via;
}

std::optional<store::Via> SessionViaMap::Find(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = vias_.find(session_id);
  if (it == vias_.end() || it->second.empty()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can use it while another request replaces or
  // erases the entry.
  return it->second;
}

size_t SessionViaMap::size() const {
  std::lock_guard lock(mu_);
  return vias_.size();
}

// ---- logging ----

std::string calledTool(const mcpsdk::RequestContext& request) {
  if (request.method != mcpsdk::kMethodToolsCall || !request.params.is_object()) return "";
  auto name = request.params.find("name");
  if (name == request.params.end() || !name->is_string()) return "";
  return name->get<std::string>();
}

std::string resultText(const mcpsdk::ToolResult& result) {
  std::string joined;
  bool first = true;
  for (const std::string& text : result.Texts()) {
    if (!first) joined += ' ';
    joined += text;
    first = false;
  }
  // Tool texts can hold line breaks and control characters; cleaning the joined text keeps one log
  // record on one line.
  return store::sanitizeLine(joined, kResultTextLimit);
}

mcpsdk::Middleware logMCPMethods(std::string component) {
  return [component = std::move(component)](mcpsdk::MethodHandler next) -> mcpsdk::MethodHandler {
    return [component, next = std::move(next)](const mcpsdk::RequestContextPtr& ctx,
                                               mcpsdk::MethodDone done) {
      const auto start = std::chrono::steady_clock::now();
      // The outcome is logged in the completion callback, because a tool such as a wait may finish
      // long after next returns. The callback holds ctx, which keeps the method and parameters
      // alive until then, and the duration covers the whole wait.
      next(ctx, [component, ctx, start, done = std::move(done)](mcpsdk::MethodResult r) {
        const std::string took = base::FormatDuration(std::chrono::steady_clock::now() - start);
        if (!r) {
          logging::L_debug(kLogRequestFailed, component, http::LogSafe(ctx->method), took,
                           http::LogSafe(r.error().message));
        } else if (ctx->method == mcpsdk::kMethodToolsCall && IsErrorResult(*r)) {
          std::string text;
          // If the result cannot be read back, the warning is still logged, with an empty error
          // text.
          if (auto result = mcpsdk::ToolResult::FromJson(*r)) text = resultText(*result);
          logging::L_warn(kLogToolError, component, http::LogSafe(calledTool(*ctx)), took, text);
        } else {
          logging::L_debug(kLogRequest, component, http::LogSafe(ctx->method), took);
        }
        // Comes last because the result is moved away here, and the branches above still read it.
        done(std::move(r));
      });
    };
  };
}

// ---- the endpoint ----

base::Result<mcpsdk::Server> MCPEndpoint::NewServer() {
  mcpsdk::Server server(
      mcpsdk::Implementation{std::string(kMCPServerName), std::string(kMCPServerVersion)},
      mcpsdk::ServerOptions{.instructions = std::string(kMCPInstructions)});
  server.AddMiddleware(logMCPMethods(std::string(kServerComponent)));
  // A tool that cannot be added makes the whole call fail, so no server with a partial set of
  // tools is returned.
  TRY(addRemoteTools(server, *this));
  return server;
}

base::Result<httpd::Handler> MCPEndpoint::NewHandler() {
  // The transport ends its sessions up to its own end, and its tools call the endpoint: both
  // keep it.
  std::shared_ptr<MCPEndpoint> self = shared_from_this();
  mcpsdk::HttpServerOptions options;
  // These callbacks are what fills and empties the map; without the start callback Note would find
  // no session and tools would see no origin.
  options.on_session_start = [self](const std::string& id) { self->session_vias_.Started(id); };
  options.on_session_end = [self](const std::string& id) { self->session_vias_.Ended(id); };
  options.session_idle_timeout = kSessionIdleTimeout;
  options.max_sessions = kMaxSessions;
  mcpsdk::Server server = TRY(NewServer());
  // Held by shared_ptr because the handler is a copyable function and its copies have to serve the
  // same sessions.
  auto transport = std::make_shared<mcpsdk::HttpServer>(std::move(server), std::move(options));
  return httpd::Handler([self, transport](const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    // Noted before the transport runs the request, so a tool call sees its own origin; note
    // ignores a session the transport does not know.
    if (std::string id = req.header.Get(mcpsdk::kSessionHeader); !id.empty()) {
      // A request without a session header, such as the first initialize, skips this step, so its
      // origin is not recorded.
      if (store::Via via = requestVia(req); !via.empty()) self->session_vias_.Note(id, via);
    }
    transport->Serve(ex);
  });
}

}  // namespace palvero::server
