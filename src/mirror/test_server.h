#pragma once

// A workspace server stand-in on loopback for the mirror's tests: it serves one workspace's
// snapshot identifiers and snapshot from a package the test sets, counts what it was asked,
// and lets a test answer any request its own way.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpd/httpd.h"
#include "snapshot/snapshot.h"

namespace palvero::mirror {

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  http::Headers header;
  std::string body;
};

class TestServer {
 public:
  using Handler = std::function<void(const httpd::ExchangePtr&)>;

  TestServer() : server_([this](const httpd::ExchangePtr& ex) { Serve(ex); }) {
    auto address = server_.Listen("127.0.0.1:0");
    if (address) url_ = "http://" + *address;
    server_.Start();
  }
  // Requests a test left hanging on purpose are cut off rather than waited for.
  ~TestServer() {
    server_.CancelRequests();
    (void)server_.Shutdown(std::chrono::milliseconds(100));
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:port"; empty when the server could not listen.
  const std::string& url() const { return url_; }

  // Answers every request; without one the snapshot routes of the package are served.
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // The package that "snapshot" serves and whose identifier "snapshot-id" announces.
  void SetPackage(const snapshot::Package& package) {
    std::lock_guard lock(mu_);
    package_bytes_ = base::json::Write(snapshot::PackageJSON(package));
    nlohmann::ordered_json ids;
    ids["workspace"] = package.Workspace;
    ids["snapshot_id"] = package.SnapshotID;
    ids_bytes_ = base::json::Write(ids);
  }
  // Serves these bytes for "snapshot" instead of the package's own.
  void SetPackageBytes(std::string bytes) {
    std::lock_guard lock(mu_);
    package_bytes_ = std::move(bytes);
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // How many requests had a target ending in `suffix` ("/snapshot", "/snapshot-id").
  int Count(std::string_view suffix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const SeenRequest& r : seen_) n += r.target.ends_with(suffix) ? 1 : 0;
    return n;
  }

 private:
  void Serve(const httpd::ExchangePtr& ex) {
    Handler handler;
    std::string package, ids;
    {
      std::lock_guard lock(mu_);
      const httpd::Request& req = ex->request();
      seen_.push_back({req.method, req.target, req.header, req.body});
      handler = handler_;
      package = package_bytes_;
      ids = ids_bytes_;
    }
    if (handler) return handler(ex);
    const std::string& path = ex->request().path;
    if (path.ends_with("/snapshot-id") && !ids.empty()) {
      return httpd::Reply(ex, 200, "application/json; charset=utf-8", ids + "\n");
    }
    if (path.ends_with("/snapshot") && !package.empty()) {
      return httpd::Reply(ex, 200, "application/json; charset=utf-8", package + "\n");
    }
    httpd::Reply(ex, 404, "application/json; charset=utf-8", "{\"error\":\"not found\"}\n");
  }

  httpd::Server server_;
  std::string url_;
  std::mutex mu_;
  Handler handler_;
  std::string package_bytes_;
  std::string ids_bytes_;
  std::vector<SeenRequest> seen_;
};

// A package of these files with its identifier.
inline snapshot::Package MakePackage(std::string workspace, std::vector<snapshot::File> files) {
  snapshot::Package p{std::move(workspace), "", std::move(files)};
  std::sort(p.Files.begin(), p.Files.end(),
            [](const snapshot::File& a, const snapshot::File& b) { return a.Path < b.Path; });
  p.SnapshotID = snapshot::ComputeID(p.Files);
  return p;
}

}  // namespace palvero::mirror
