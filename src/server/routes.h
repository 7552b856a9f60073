#pragma once

// The server's one HTTP handler: the route table every listener hands its requests to, the
// request log around it, the health check, and the JSON replies every route answers with.

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/httpd.h"

namespace palvero::store {
class Store;
class snapshotCache;
}  // namespace palvero::store

namespace palvero::server {

struct Config;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

inline constexpr std::string_view kErrNotFound = "not found";
inline constexpr std::string_view kErrInvalidWorkspace = "invalid workspace";
inline constexpr std::string_view kErrMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kErrInternal = "internal error";
inline constexpr std::string_view kErrNotImplemented = "not implemented";

// {"error": text}
nlohmann::ordered_json errorResponse(std::string_view text);

// Content-Type JSON, the status, the value's JSON bytes and a line feed; finishes the reply.
void writeJSON(const httpd::ExchangePtr& ex, int status, const nlohmann::ordered_json& value);
// 405 {"error":"method not allowed"} with "Allow" set to the methods joined by ", ".
void methodNotAllowed(const httpd::ExchangePtr& ex,
                      std::initializer_list<std::string_view> allowed);
// A store failure: the fixed errors with their status and full text, anything else 500
// {"error":"internal error"} (the error itself only goes to the log).
void writeStoreError(const httpd::ExchangePtr& ex, const base::Error& err);

// The router. The handlers work through the server's one Store; the only state of its own is
// the packages its long polls share.
struct handler {
  handler();
  std::string dataDir;            // absolute; workspaces live in its folder "workspaces"
  store::Store* store = nullptr;  // borrowed from the server
  httpd::Handler mcpHandler;      // "/mcp"
  httpd::Handler admin;           // "/admin", "/admin/...", "/favicon.ico"
  std::shared_ptr<store::snapshotCache> snapshots;  // for the events long polls' checks

  void ServeHTTP(const httpd::ExchangePtr& ex) const;
};

// The request log around a handler: one debug record per request when its reply ends (a
// long poll when it ends).
httpd::Handler statusHandler(httpd::Handler next);

struct routerAndStore {
  httpd::Handler router;  // the route table inside the request log
  std::unique_ptr<store::Store> store;
};

// Opens the Store on the configuration's data folder and builds the router on it.
base::Result<routerAndStore> newHandler(const Config& config);

// ---- Handlers of the routes, in the files of their subjects. ----
// The router hands each the workspace name, already checked with ValidateSlug, and the
// agent or upload piece of the path where there is one.

// "/mcp": the MCP endpoint on the store.
base::Result<httpd::Handler> newMCPHandler(store::Store& store);
// "/api/v1/clients/...": signed client builds.
void serveClient(const handler& h, const httpd::ExchangePtr& ex);
// "snapshot" (snapshotID false) and "snapshot-id" (true).
void serveSnapshot(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                   bool snapshotID);
void serveRoster(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveEvents(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& agent);
void registerAgent(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                   const std::string& agent);
void unregisterAgent(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                     const std::string& agent);
void serveFiles(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveFileContent(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace);
void startUpload(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveUpload(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& upload);
void completeUpload(const handler& h, const httpd::ExchangePtr& ex, const std::string& workspace,
                    const std::string& upload);

}  // namespace palvero::server
