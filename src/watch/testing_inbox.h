#pragma once

// For tests: a stand-in for the server's events route on loopback. It keeps one inbox, whose
// view identifier changes with every change, answers a poll at once when the poll's view is
// not the current one and otherwise holds it until the inbox changes, as the server does.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpd/httpd.h"
#include "mirror/client.h"

namespace palvero::watch {

class FakeInbox {
 public:
  // Views are named `name` and a number, so two stand-ins never share one.
  explicit FakeInbox(std::string name = "view")
      : name_(std::move(name)), server_([this](const httpd::ExchangePtr& ex) { Serve(ex); }) {
    auto address = server_.Listen("127.0.0.1:0");
    if (address) url_ = "http://" + *address;
    server_.Start();
  }
  ~FakeInbox() {
    server_.CancelRequests();
    (void)server_.Shutdown(std::chrono::milliseconds(100));
  }
  FakeInbox(const FakeInbox&) = delete;
  FakeInbox& operator=(const FakeInbox&) = delete;

  const std::string& url() const { return url_; }

  // Replaces the inbox and answers every held poll.
  void Set(std::vector<mirror::InboxMessage> inbox) {
    std::vector<httpd::ExchangePtr> parked;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      inbox_ = std::move(inbox);
      ++version_;
      parked.swap(parked_);
      reply = ReplyLocked(true);
    }
    for (const auto& ex : parked) Answer(ex, reply);
  }
  void Add(mirror::InboxMessage m) {
    std::vector<mirror::InboxMessage> next;
    {
      std::lock_guard lock(mu_);
      next = inbox_;
    }
    next.push_back(std::move(m));
    Set(std::move(next));
  }
  // The query of every events request so far.
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  size_t parked() {
    std::lock_guard lock(mu_);
    return parked_.size();
  }

 private:
  void Serve(const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    if (!req.path.ends_with("/events")) {
      return httpd::Reply(ex, 404, "application/json; charset=utf-8",
                          "{\"error\":\"not found\"}\n");
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(req.raw_query);
      agent_ = req.path.substr(0, req.path.size() - 7);
      agent_ = agent_.substr(agent_.rfind('/') + 1);
      if (httpd::Query::Parse(req.raw_query).Get("since") == ViewLocked()) {
        ex->Defer();
        parked_.push_back(ex);
        return;
      }
      reply = ReplyLocked(false);
    }
    Answer(ex, reply);
  }
  static void Answer(const httpd::ExchangePtr& ex, const std::string& reply) {
    httpd::Reply(ex, 200, "application/json; charset=utf-8", reply + "\n");
  }
  std::string ViewLocked() const { return name_ + "-" + std::to_string(version_); }
  std::string ReplyLocked(bool changed) const {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const mirror::InboxMessage& m : inbox_) {
      nlohmann::ordered_json j;
      j["id"] = m.ID;
      j["sender"] = m.Sender;
      j["recipient"] = m.Recipient;
      j["kind"] = m.Kind;
      j["priority"] = m.Priority;
      j["content"] = m.Content;
      messages.push_back(std::move(j));
    }
    nlohmann::ordered_json reply;
    reply["workspace"] = "main";
    reply["agent"] = agent_;
    reply["snapshot_id"] = "sha256-" + std::string(64, 'a');
    reply["view_id"] = ViewLocked();
    reply["messages"] = std::move(messages);
    reply["changed"] = changed;
    return base::json::Write(reply);
  }

  const std::string name_;
  httpd::Server server_;
  std::string url_;
  std::mutex mu_;
  std::vector<mirror::InboxMessage> inbox_;  // guarded by mu_
  int version_ = 0;                          // guarded by mu_
  std::string agent_;                        // guarded by mu_
  std::vector<httpd::ExchangePtr> parked_;   // guarded by mu_
  std::vector<std::string> queries_;         // guarded by mu_
};

inline mirror::InboxMessage Msg(std::string id, std::string priority, std::string content,
                                std::string sender = "alice") {
  return mirror::InboxMessage{.ID = std::move(id),
                              .Sender = std::move(sender),
                              .Recipient = "bob",
                              .Kind = "info",
                              .Priority = std::move(priority),
                              .Content = std::move(content)};
}

}  // namespace palvero::watch
