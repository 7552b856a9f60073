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
class SnapshotCache;
}  // namespace palvero::store

namespace palvero::server {

class EventsWake;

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

// The router: the route table on the store it is handed. Its only state of its own is the
// packages its long polls share.
class Router {
 public:
  // mcp answers "/mcp"; admin answers "/admin", "/admin/..." and "/favicon.ico".
  Router(store::Store& store, httpd::Handler mcp, httpd::Handler admin);

  store::Store& store() const { return store_; }
  // For the events long polls' checks, which may outlive the request.
  const std::shared_ptr<store::SnapshotCache>& snapshots() const { return snapshots_; }
  // The parked events long polls.
  EventsWake& wake() const { return *wake_; }

  void ServeHTTP(const httpd::ExchangePtr& ex) const;

 private:
  store::Store& store_;
  httpd::Handler mcp_;
  httpd::Handler admin_;
  std::shared_ptr<store::SnapshotCache> snapshots_;
  std::shared_ptr<EventsWake> wake_;
};

// Whether a request's handler never blocks, so that the HTTP server may run it on the io
// thread (httpd::Options::on_io_thread): the health check.
bool runsOnIoThread(const httpd::Request& req);
// Whether a request's body is taken by its handler as it arrives
// (httpd::Options::stream_body): an upload's chunk.
bool streamsBody(const httpd::Request& req);

// The request log around a handler: one debug record per request when its reply ends (a
// long poll when it ends).
httpd::Handler statusHandler(httpd::Handler next);

// The router on the store inside the request log, with the MCP endpoint on the same store
// and `admin` for the admin paths (without one they answer the JSON not-found reply).
base::Result<httpd::Handler> NewRouter(store::Store& store, httpd::Handler admin = nullptr);

// ---- Handlers of the routes, in the files of their subjects. ----
// The router hands each the workspace name, already checked with ValidateSlug, and the
// agent or upload piece of the path where there is one.

// "/api/v1/clients/...": signed client builds.
void serveClient(const Router& r, const httpd::ExchangePtr& ex);
// "snapshot" (snapshot_id false) and "snapshot-id" (true).
void serveSnapshot(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                   bool snapshot_id);
void serveRoster(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveEvents(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& agent);
void registerAgent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                   const std::string& agent);
void unregisterAgent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                     const std::string& agent);
void serveFiles(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveFileContent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace);
void startUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace);
void serveUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& upload);
void completeUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                    const std::string& upload);

}  // namespace palvero::server
