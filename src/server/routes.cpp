#include "server/routes.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/escape.h"
#include "logging/logging.h"
#include "server/events_wake.h"
#include "server/mcp_endpoint.h"
#include "store/snapshot_cache.h"
#include "store/store.h"
#include "workspace/names.h"

namespace palvero::server {
namespace {

constexpr std::string_view kRequestRecord =
    "http request method=%s path=%s status=%d duration=%s remote=%s";
constexpr std::string_view kStoreErrorRecord = "http store error error=%v";

constexpr std::string_view kMCPPath = "/mcp";
constexpr std::string_view kAdminPath = "/admin";
constexpr std::string_view kAdminPrefix = "/admin/";
constexpr std::string_view kFaviconPath = "/favicon.ico";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kClientsPrefix = "/api/v1/clients/";
constexpr std::string_view kWorkspacesPrefix = "/api/v1/workspaces/";

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kDelete = "DELETE";
constexpr std::string_view kPut = "PUT";

void NotFound(const httpd::ExchangePtr& ex) {
  writeJSON(ex, 404, errorResponse(kErrNotFound));
}

// The pieces after the workspace name: "snapshot", "agents/<A>/events", and so on.
void ServeWorkspace(const Router& r, const httpd::ExchangePtr& ex, std::string_view rest) {
  std::vector<std::string> pieces = base::Split(rest, "/");
  if (pieces.size() < 2 || pieces[0].empty()) {
    NotFound(ex);
    return;
  }
  const std::string& ws = pieces[0];
  if (!workspace::IsSlug(ws)) {
    writeJSON(ex, 400, errorResponse(kErrInvalidWorkspace));
    return;
  }
  const std::string& method = ex->request().method;
  const size_t n = pieces.size() - 1;
  const std::string& p1 = pieces[1];

  if (n == 1 && (p1 == "snapshot" || p1 == "snapshot-id")) {
    if (method != kGet) return methodNotAllowed(ex, {kGet});
    return serveSnapshot(r, ex, ws, p1 == "snapshot-id");
  }
  if (n == 1 && p1 == "roster") {
    if (method != kGet) return methodNotAllowed(ex, {kGet});
    return serveRoster(r, ex, ws);
  }
  if (p1 == "agents" && n == 3 && pieces[3] == "events") {
    if (method != kGet) return methodNotAllowed(ex, {kGet});
    return serveEvents(r, ex, ws, pieces[2]);
  }
  if (p1 == "agents" && n == 2) {
    if (method == kPost) return registerAgent(r, ex, ws, pieces[2]);
    if (method == kDelete) return unregisterAgent(r, ex, ws, pieces[2]);
    return methodNotAllowed(ex, {kPost, kDelete});
  }
  if (p1 == "files" && n == 1) return serveFiles(r, ex, ws);
  if (p1 == "files" && n == 2 && pieces[2] == "content") return serveFileContent(r, ex, ws);
  if (p1 == "uploads" && n == 1) return startUpload(r, ex, ws);
  if (p1 == "uploads" && n == 2) return serveUpload(r, ex, ws, pieces[2]);
  if (p1 == "uploads" && n == 3 && pieces[3] == "complete") {
    return completeUpload(r, ex, ws, pieces[2]);
  }
  NotFound(ex);
}

// Answers every admin path of a router built without the admin pages.
void AdminNotBuilt(const httpd::ExchangePtr& ex) {
  NotFound(ex);
}

}  // namespace

nlohmann::ordered_json errorResponse(std::string_view text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = std::string(text);
  return j;
}

void writeJSON(const httpd::ExchangePtr& ex, int status, const nlohmann::ordered_json& value) {
  httpd::ReplyOwned(
      ex, status, kJSONContentType,
      base::json::Write(value, {.indent = 0, .escape_html = true, .trailing_newline = true}));
}

void methodNotAllowed(const httpd::ExchangePtr& ex,
                      std::initializer_list<std::string_view> allowed) {
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  ex->header().Set("Allow", allow);
  writeJSON(ex, 405, errorResponse(kErrMethodNotAllowed));
}

void writeStoreError(const httpd::ExchangePtr& ex, const base::Error& err) {
  struct Mapping {
    const base::Sentinel& sentinel;
    int status;
  };
  static const Mapping kMappings[] = {
      {store::kErrWorkspaceNotFound, 404},  {store::kErrAgentNameInUse, 409},
      {store::kErrAgentNotRegistered, 404}, {store::kErrUnsafePath, 400},
      {store::kErrInvalidAgent, 400},
  };
  for (const Mapping& m : kMappings) {
    if (base::Is(err, m.sentinel)) {
      writeJSON(ex, m.status, errorResponse(err.message()));
      return;
    }
  }
  // The error may quote what the request named.
  logging::L_error(kStoreErrorRecord, http::LogSafe(err.message()));
  writeJSON(ex, 500, errorResponse(kErrInternal));
}

Router::Router(store::Store& store, httpd::Handler mcp, httpd::Handler admin)
    : store_(store),
      mcp_(std::move(mcp)),
      admin_(std::move(admin)),
      snapshots_(std::make_shared<store::SnapshotCache>()),
      wake_(std::make_shared<EventsWake>(store, snapshots_)) {}

bool runsOnIoThread(const httpd::Request& req) {
  // The answer is a constant (or the 405 reply); the request log's record is as short.
  return req.path == kHealthPath;
}

bool streamsBody(const httpd::Request& req) {
  // An upload's chunk, "<workspace>/uploads/<id>": written to its staged file as it arrives.
  if (req.method != kPut) return false;
  std::string_view path = req.path;
  if (!path.starts_with(kWorkspacesPrefix)) return false;
  const std::vector<std::string> pieces = base::Split(path.substr(kWorkspacesPrefix.size()), "/");
  return pieces.size() == 3 && pieces[1] == "uploads";
}

void Router::ServeHTTP(const httpd::ExchangePtr& ex) const {
  const httpd::Request& req = ex->request();
  std::string_view path = req.path;
  if (path == kMCPPath) return mcp_(ex);
  if (path == kAdminPath || path.starts_with(kAdminPrefix) || path == kFaviconPath) {
    return admin_(ex);
  }
  if (path == kHealthPath) {
    if (req.method != kGet) return methodNotAllowed(ex, {kGet});
    nlohmann::ordered_json ok = nlohmann::ordered_json::object();
    ok["status"] = "ok";
    return writeJSON(ex, 200, ok);
  }
  if (path.starts_with(kClientsPrefix)) return serveClient(*this, ex);
  if (path.starts_with(kWorkspacesPrefix)) {
    return ServeWorkspace(*this, ex, path.substr(kWorkspacesPrefix.size()));
  }
  NotFound(ex);
}

httpd::Handler statusHandler(httpd::Handler next) {
  return [next = std::move(next)](const httpd::ExchangePtr& ex) {
    const auto start = std::chrono::steady_clock::now();
    const httpd::Request& req = ex->request();
    ex->OnFinish(
        [start, method = req.method, path = req.path, remote = req.remote_addr](int status) {
          base::Duration elapsed = std::chrono::steady_clock::now() - start;
          // The method and the path are the client's: escaped, so no request writes a line of
          // its own into the log.
          logging::L_debug(kRequestRecord, http::LogSafe(method), http::LogSafe(path), status,
                           base::FormatDuration(elapsed), remote);
        });
    next(ex);
  };
}

base::Result<httpd::Handler> NewRouter(store::Store& store, httpd::Handler admin) {
  auto endpoint = std::make_shared<MCPEndpoint>(store);
  httpd::Handler mcp = TRY(endpoint->NewHandler());
  if (!admin) admin = AdminNotBuilt;
  auto router = std::make_shared<Router>(store, std::move(mcp), std::move(admin));
  return statusHandler([router](const httpd::ExchangePtr& ex) { router->ServeHTTP(ex); });
}

}  // namespace palvero::server
