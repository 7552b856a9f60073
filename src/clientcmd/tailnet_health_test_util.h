#pragma once

// For tests of the commands that reach a workspace server over the tailnet: the server's node
// on the simulated tailnet, named "palvero-box", listening on :7070 and answering "/health".

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/httpd.h"
#include "tailnet/node.h"

namespace palvero::clientcmd {

class TailnetHealthServer {
 public:
  // `control_url` is the node's control address ("sim:" and the simulation's folder);
  // `auth_key` one that the control accepts. Every request is answered with `status`.
  TailnetHealthServer(const std::string& control_url, const std::string& auth_key,
                      const std::string& data_dir, int status = 200) {
    using namespace std::chrono_literals;
    node_ = tailnet::NewServerNode(
        data_dir, {.Hostname = "palvero-box", .AuthKey = auth_key, .ControlURL = control_url});
    node_->Start({});
    up_ = node_->Ready({}, 30s);
    if (!up_) return;
    auto listener = node_->Listen(":7070");
    if (!listener) {
      up_ = listener.error();
      return;
    }
    http_ = std::make_unique<httpd::Server>([status](const httpd::ExchangePtr& ex) {
      httpd::Reply(ex, status, "", status == 200 ? "{\"status\":\"ok\"}" : "{}");
    });
    up_ = http_->ServeListener(listener->Release());
    http_->Start();
  }
  ~TailnetHealthServer() {
    using namespace std::chrono_literals;
    if (http_) (void)http_->Shutdown(2s);
    (void)node_->Close(false);
  }
  TailnetHealthServer(const TailnetHealthServer&) = delete;
  TailnetHealthServer& operator=(const TailnetHealthServer&) = delete;

  // Why the server is not serving, once constructed.
  const base::Result<>& up() const { return up_; }

 private:
  std::shared_ptr<tailnet::Node> node_;
  base::Result<> up_;
  std::unique_ptr<httpd::Server> http_;
};

}  // namespace palvero::clientcmd
