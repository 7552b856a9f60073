#pragma once

// A joined project for the hook engine's tests: a client home, a project folder bound to a
// workspace server stand-in on loopback, conversations assigned as a join leaves them, and the
// server's snapshot, whose identifiers the stand-in works out as the real server does: the
// view of an agent leaves out the other agents' inbox and catch-up files, the shared
// identifier leaves out every agent's.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "gtest/gtest.h"
#include "hookengine/runner.h"
#include "hookengine/state.h"
#include "httpd/httpd.h"
#include "mirror/test_server.h"
#include "os/file.h"
#include "os/process.h"
#include "snapshot/snapshot.h"
#include "testing/temp_dir.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"

namespace palvero::hookengine {

inline constexpr char kWorkspace[] = "main";
inline constexpr char kRule[] = "# palvero workspace rule: build\nRun the tests.\n";

class TestWorkspace {
 public:
  TestWorkspace() {
    dir_.MakeDirs("home");
    dir_.MakeDirs("project");
    home_ = os::RealPath(dir_ / "home").value();
    project_ = os::RealPath(dir_ / "project").value();
    Put("rules/build.md", kRule);
    Put("overview.md", "The project.\n");
    server_.Handle([this](const httpd::ExchangePtr& ex) { Serve(ex); });
  }

  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }
  const std::string& url() const { return server_.url(); }
  mirror::TestServer& server() { return server_; }

  // Binds the project to the stand-in (or another URL).
  void Bind() { Bind(url()); }
  void Bind(const std::string& url) {
    ASSERT_TRUE(workspace::WriteBinding(project_, {url, kWorkspace}));
  }
  void Join(const std::string& conversation, const std::string& agent) {
    auto path = workspace::ConversationStatePath(home_, project_);
    ASSERT_TRUE(path);
    ASSERT_TRUE(workspace::NewConversationStore(*path).Assign(conversation, agent, false));
  }

  // A file of the server's snapshot; an empty content removes it.
  void Put(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    if (content.empty()) {
      files_.erase(path);
    } else {
      files_[path] = content;
    }
  }
  // An inbox message for `agent`.
  void Message(const std::string& agent, const std::string& id, const std::string& sender,
               const std::string& priority, const std::string& body) {
    Put("inbox/" + agent + "/" + id + ".md", "---\nid: " + id + "\nsender: " + sender +
                                                 "\npriority: " + priority + "\n---\n" + body +
                                                 "\n");
  }
  // The snapshot-id route answers 503 while down.
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }

  // The hook engine's surroundings in this workspace.
  Surroundings surroundings() {
    Surroundings s;
    s.target.working_dir = [this] { return base::Result<std::string>(project_); };
    s.target.client_home = [this] { return base::Result<std::string>(home_); };
    s.watcher_running = [this](const std::string&, const std::string&) {
      std::lock_guard lock(mu_);
      return watcher_running_;
    };
    return s;
  }
  void SetWatcherRunning(bool running) {
    std::lock_guard lock(mu_);
    watcher_running_ = running;
  }

  // The inject state file of the conversation.
  std::string StatePath(const std::string& conversation) {
    return injectStatePath(home_, project_, conversation).value();
  }

  // The package the stand-in serves now.
  snapshot::Package Package() {
    std::lock_guard lock(mu_);
    return PackageLocked();
  }

 private:
  snapshot::Package PackageLocked() {
    std::vector<snapshot::File> files;
    for (const auto& [path, content] : files_) files.push_back({path, content});
    return mirror::MakePackage(kWorkspace, std::move(files));
  }
  // The identifier over the files that `keep` keeps.
  std::string IDOf(bool (*keep)(const std::string&, const std::string&), const std::string& agent) {
    std::vector<snapshot::File> files;
    for (const auto& [path, content] : files_) {
      if (keep(path, agent)) files.push_back({path, content});
    }
    return snapshot::ComputeID(files);
  }
  static bool Shared(const std::string& path, const std::string&) {
    return !path.starts_with("inbox/") && !path.starts_with("catchup/");
  }
  static bool Seen(const std::string& path, const std::string& agent) {
    return Shared(path, agent) || path.starts_with("inbox/" + agent + "/") ||
           path == "catchup/" + agent + ".md";
  }

  void Serve(const httpd::ExchangePtr& ex) {
    std::lock_guard lock(mu_);
    const httpd::Request& req = ex->request();
    const std::string json = "application/json; charset=utf-8";
    if (req.path.ends_with("/snapshot-id")) {
      if (down_) return httpd::Reply(ex, 503, json, "{\"error\":\"down\"}");
      nlohmann::ordered_json ids;
      ids["workspace"] = kWorkspace;
      ids["snapshot_id"] = PackageLocked().SnapshotID;
      const std::string agent = req.header.Get("X-Palvero-Agent");
      if (!agent.empty()) {
        ids["view_id"] = IDOf(Seen, agent);
        ids["shared_id"] = IDOf(Shared, agent);
      }
      return httpd::Reply(ex, 200, json, base::json::Write(ids));
    }
    if (req.path.ends_with("/snapshot") && !down_) {
      return httpd::Reply(ex, 200, json, base::json::Write(snapshot::PackageJSON(PackageLocked())));
    }
    httpd::Reply(ex, 404, json, "{\"error\":\"not found\"}");
  }

  testing::TempDir dir_;
  std::string home_, project_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  bool down_ = false;                         // guarded by mu_
  bool watcher_running_ = false;              // guarded by mu_
  mirror::TestServer server_;                 // last: it stops before the state it serves goes
};

}  // namespace palvero::hookengine
