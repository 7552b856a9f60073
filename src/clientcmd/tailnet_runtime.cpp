#include "clientcmd/tailnet_runtime.h"

#include <utility>

#include "logging/logging.h"
#include "tailnet/enrolment.h"
#include "tailnet/names.h"
#include "tailnet/process_node.h"

namespace palvero::clientcmd {

namespace {

constexpr std::string_view kLogStarting = "tailnet node starting name=%s proxy_port=%d";

}  // namespace

tailnetRuntime::tailnetRuntime(std::string home, std::string project)
    : home_(std::move(home)), project_(std::move(project)) {}

tailnetRuntime::~tailnetRuntime() {
  Close();
}

base::Result<bool> tailnetRuntime::Ensure(const std::string& server_url) {
  std::lock_guard lock(mu_);
  if (node_) return true;
  if (!tailnet::Enrolled(home_)) return false;
  // The proxy comes first: its port is part of the node's device name.
  std::unique_ptr<tailnet::Proxy> proxy = TRY(tailnet::NewProxy(home_, server_url, project_));
  auto node = tailnet::NewClientNode(home_, tailnet::MachineName(), proxy->Port());
  if (!node) {
    proxy->Close();
    return std::move(node).error();
  }
  (*node)->Start({});
  if (auto started = proxy->Start(*node); !started) {
    (void)(*node)->Close(true);
    proxy->Close();
    return std::move(started).error();
  }
  tailnet::SetProcessNode(*node);
  node_ = std::move(*node);
  proxy_ = std::move(proxy);
  logging::L_info(kLogStarting, node_->RequestedName(), proxy_->Port());
  return true;
}

void tailnetRuntime::Close() {
  std::lock_guard lock(mu_);
  // The proxy goes first: it forwards through the node.
  if (proxy_) {
    proxy_->Close();
    proxy_.reset();
  }
  if (node_) {
    // Clients made from now on no longer pick a node that is going away.
    if (tailnet::ProcessNode() == node_) tailnet::SetProcessNode(nullptr);
    // The node is ephemeral: logging out takes its device off the tailnet at once.
    (void)node_->Close(true);
    node_.reset();
  }
}

}  // namespace palvero::clientcmd
