#pragma once

// For tests of the gateway's join: the REST side of a stand-in workspace server, attached to
// a FakeRemote so that both sides share one address. It serves one workspace's snapshot
// identifiers and snapshot and keeps a roster with the server's ownership rules (a name
// belongs to one client and project; a takeover moves it; a refresh finds only what is
// there); a test can make any route answer with a status of its choice.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "gateway/testing_remote.h"
#include "httpd/httpd.h"
#include "mirror/test_server.h"
#include "snapshot/snapshot.h"

namespace palvero::gateway::testing {

class FakeWorkspace {
 public:
  // Routes a test can make fail.
  enum class Route { kSnapshotID, kSnapshot, kRegister, kUnregister };

  struct Owner {
    std::string client_id;
    std::string project_key;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  struct Removal {
    std::string agent;
    std::string client_id;
    std::string project_key;
  };

  explicit FakeWorkspace(std::string workspace = "main") : workspace_(std::move(workspace)) {
    SetFiles({{"overview.md", "# Overview\nShip it.\n"}});
  }

  void Attach(FakeRemote& remote) {
    remote.SetRest([this](const httpd::ExchangePtr& ex) { Serve(ex); });
  }

  void SetFiles(std::vector<snapshot::File> files) {
    std::lock_guard lock(mu_);
    package_ = mirror::MakePackage(workspace_, std::move(files));
  }
  std::string snapshot_id() {
    std::lock_guard lock(mu_);
    return package_.SnapshotID;
  }
  // The route answers with this status and {"error": message} until Heal.
  void Fail(Route route, int status, std::string message) {
    std::lock_guard lock(mu_);
    failing_[route] = {status, std::move(message)};
  }
  void Heal(Route route) {
    std::lock_guard lock(mu_);
    failing_.erase(route);
  }
  void SetOwner(const std::string& agent, Owner owner) {
    std::lock_guard lock(mu_);
    roster_[agent] = std::move(owner);
  }
  std::map<std::string, Owner> roster() {
    std::lock_guard lock(mu_);
    return roster_;
  }
  // Every registration body received, in order, and every removal.
  std::vector<Json> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<Removal> removals() {
    std::lock_guard lock(mu_);
    return removals_;
  }
  int snapshot_requests() {
    std::lock_guard lock(mu_);
    return snapshot_requests_;
  }

 private:
  static void Reply(const httpd::ExchangePtr& ex, int status, const std::string& body) {
    httpd::Reply(ex, status, "application/json; charset=utf-8", body);
  }
  static void Error(const httpd::ExchangePtr& ex, int status, const std::string& message) {
    Reply(ex, status, base::json::Write(Json{{"error", message}}));
  }
  static std::string QueryValue(const std::string& query, const std::string& key) {
    for (const std::string& pair : base::Split(query, "&")) {
      if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    }
    return "";
  }

  void Serve(const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    const std::string prefix = "/api/v1/workspaces/" + workspace_ + "/";
    if (!req.path.starts_with(prefix)) return Error(ex, 404, "workspace not found");
    const std::string rest = req.path.substr(prefix.size());
    Route route;
    if (rest == "snapshot-id") {
      route = Route::kSnapshotID;
    } else if (rest == "snapshot") {
      route = Route::kSnapshot;
    } else if (rest.starts_with("agents/") && req.method == "POST") {
      route = Route::kRegister;
    } else if (rest.starts_with("agents/") && req.method == "DELETE") {
      route = Route::kUnregister;
    } else {
      return Error(ex, 404, "not found");
    }
    std::lock_guard lock(mu_);
    if (route == Route::kSnapshotID || route == Route::kSnapshot) ++snapshot_requests_;
    if (auto f = failing_.find(route); f != failing_.end()) {
      return Error(ex, f->second.first, f->second.second);
    }
    const std::string agent = rest.substr(std::string_view("agents/").size());
    switch (route) {
      case Route::kSnapshotID: {
        Json ids = Json::object();
        ids["workspace"] = package_.Workspace;
        ids["snapshot_id"] = package_.SnapshotID;
        return Reply(ex, 200, base::json::Write(ids));
      }
      case Route::kSnapshot:
        return Reply(ex, 200, base::json::Write(snapshot::PackageJSON(package_)));
      case Route::kRegister: {
        auto body = base::json::Parse(req.body);
        if (!body || !body->is_object()) return Error(ex, 400, "invalid registration body");
        registrations_.push_back(*body);
        Owner who{body->value("client_id", ""), body->value("project_key", "")};
        auto held = roster_.find(agent);
        if (body->value("refresh", false)) {
          if (held == roster_.end()) return Error(ex, 404, "agent not registered");
          if (held->second != who) return Error(ex, 409, "agent name is in use");
        } else if (held != roster_.end() && held->second != who &&
                   !body->value("takeover", false)) {
          return Error(ex, 409, "agent name is in use");
        }
        roster_[agent] = who;
        return Reply(ex, 204, "");
      }
      case Route::kUnregister: {
        Removal r{agent, QueryValue(req.raw_query, "client_id"),
                  QueryValue(req.raw_query, "project_key")};
        if (auto held = roster_.find(agent);
            held != roster_.end() && held->second == Owner{r.client_id, r.project_key}) {
          roster_.erase(held);
        }
        removals_.push_back(std::move(r));
        return Reply(ex, 204, "");
      }
    }
  }

  const std::string workspace_;
  std::mutex mu_;
  snapshot::Package package_;
  std::map<Route, std::pair<int, std::string>> failing_;
  std::map<std::string, Owner> roster_;
  std::vector<Json> registrations_;
  std::vector<Removal> removals_;
  int snapshot_requests_ = 0;
};

}  // namespace palvero::gateway::testing
