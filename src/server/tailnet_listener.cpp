#include "server/tailnet_listener.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "logging/logging.h"
#include "server/routes.h"
#include "server/server.h"
#include "tailnet/names.h"

namespace palvero::server {
namespace {

constexpr std::chrono::milliseconds kReadHeaderTimeout{5000};
constexpr std::chrono::milliseconds kShutdownGrace{5000};
constexpr std::string_view kJoinScheme = "tailnet://";

constexpr std::string_view kLogListenFailed = "tailnet listen failed: %v";
constexpr std::string_view kLogServing = "tailnet node %s serving on port %s";
constexpr std::string_view kLogServerStopped = "tailnet server stopped: %v";
constexpr std::string_view kLogWarning = "tailnet: %s";

std::string LowerWithoutDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

}  // namespace

tailnetNode::tailnetNode(std::shared_ptr<tailnet::Node> node, std::string requested)
    : node_(std::move(node)), requested_(std::move(requested)) {}

tailnetNode::~tailnetNode() {
  close();
}

void tailnetNode::start(std::stop_token server_stop, httpd::Handler chain,
                        std::chrono::milliseconds ready_wait, std::function<void()> serving) {
  server_stop_link_.emplace(server_stop, std::function<void()>([this] { stop_.request_stop(); }));
  node_->Start(server_stop);
  task_ = std::jthread([this, stop = stop_.get_token(), chain = std::move(chain), ready_wait,
                        serving = std::move(serving)]() mutable {
    Serve(stop, std::move(chain), ready_wait, std::move(serving));
  });
}

void tailnetNode::Serve(std::stop_token stop, httpd::Handler chain,
                        std::chrono::milliseconds ready_wait, std::function<void()> serving) {
  // A node that does not come up leaves the server without this listener; the node's
  // own start logs why.
  if (!node_->Ready(stop, ready_wait)) return;
  check(stop);
  if (stop.stop_requested()) return;
  auto listener = node_->Listen(":" + std::string(kTailnetPort));
  if (!listener) {
    logging::L_warn(kLogListenFailed, listener.error());
    return;
  }
  httpd::Options options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.stream_body = streamsBody;
  options.listener_failed = [](const base::Error& why) { logging::L_warn(kLogServerStopped, why); };
  auto http = std::make_unique<httpd::Server>(std::move(chain), options);
  if (auto served = http->ServeListener(listener->Release()); !served) {
    logging::L_warn(kLogServerStopped, served.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // closed while coming up: nothing is served
    http->Start();
    serving_ = std::move(http);
  }
  logging::L_info(kLogServing, requested_, kTailnetPort);
  if (serving) serving();
}

void tailnetNode::check(std::stop_token stop) {
  const tailnet::SelfInfo self = node_->Self(stop);
  std::vector<std::string> found;
  if (std::find(self.Tags.begin(), self.Tags.end(), kServerTag) == self.Tags.end()) {
    found.push_back("not tagged " + std::string(kServerTag) +
                    "; clients will be refused by the access rule");
  }
  const std::string wanted = base::ToLowerASCII(requested_);
  if (!self.Name.empty() && base::ToLowerASCII(self.Name) != wanted &&
      !base::ToLowerASCII(self.DNSName).starts_with(wanted + ".")) {
    found.push_back("joined the tailnet as " + self.Name + ", not " + requested_ +
                    "; clients using tailnet://" + requested_ +
                    " will not reach this server; delete the old device or set "
                    "--tailnet-hostname");
  }
  std::lock_guard lock(mu_);
  if (!self.DNSName.empty()) names_ = {LowerWithoutDot(self.DNSName)};
  for (std::string& warning : found) {
    logging::L_warn(kLogWarning, warning);
    warnings_.push_back(std::move(warning));
  }
}

admin::TailnetStatus tailnetNode::status() {
  const tailnet::SelfInfo self = node_->Self({});
  admin::TailnetStatus status;
  status.Enabled = true;
  status.Name = self.DNSName.empty() ? requested_ : self.DNSName;
  status.DNSName = self.DNSName;
  status.IPs = self.IPs;
  status.Tags = self.Tags;
  status.Connected = self.Connected;
  status.Join = std::string(kJoinScheme) + requested_;
  std::lock_guard lock(mu_);
  status.Warnings = warnings_;
  return status;
}

std::vector<std::string> tailnetNode::names() const {
  std::lock_guard lock(mu_);
  return names_;
}

void tailnetNode::close() {
  std::unique_ptr<httpd::Server> http;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    http = std::move(serving_);
  }
  stop_.request_stop();
  if (task_.joinable()) task_.join();
  if (http) {
    // Long polls end with their own reply rather than being cut at the deadline.
    http->CancelRequests();
    (void)http->Shutdown(kShutdownGrace);
  }
  (void)node_->Close(/*logout=*/false);
}

std::unique_ptr<tailnetNode> newTailnetNode(const Config& config) {
  std::string name = config.Tailnet.Hostname;
  if (name.empty()) name = tailnet::ServerHostname(tailnet::MachineName());
  auto node = tailnet::NewServerNode(config.DataDir, {.Hostname = name,
                                                      .AuthKey = config.Tailnet.AuthKey,
                                                      .ControlURL = config.Tailnet.ControlURL});
  return std::make_unique<tailnetNode>(std::move(node), std::move(name));
}

ViaFunc viaTailnet(std::shared_ptr<tailnet::Node> node) {
  return [node = std::move(node)](const httpd::Request& req) {
    auto who = node->WhoIs({}, req.remote_addr);
    return store::Via{std::string(store::kViaTailnet), who ? who->Name : std::string()};
  };
}

}  // namespace palvero::server
