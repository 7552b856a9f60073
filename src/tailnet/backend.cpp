// Which tailnet a node runs on.

#include "os/file.h"
#include "tailnet/embedded.h"
#include "tailnet/localapi.h"
#include "tailnet/sim.h"

namespace palvero::tailnet {

namespace {

// A node on a machine without a tailnet: every call fails with the same error.
class UnavailableNode final : public EmbeddedNode {
 public:
  explicit UnavailableNode(base::Error why) : why_(std::move(why)) {}

  base::Result<NodeStatus> Up(std::stop_token) override { return why_; }
  base::Result<> StartBackground() override { return base::Ok(); }
  base::Result<os::UniqueFd> Dial(std::stop_token, const std::string&,
                                  const std::string&) override {
    return why_;
  }
  base::Result<os::UniqueFd> Listen(const std::string&, const std::string&) override {
    return why_;
  }
  base::Result<std::optional<PeerDevice>> WhoIs(std::stop_token, const std::string&) override {
    return why_;
  }
  base::Result<NodeStatus> StatusWithoutPeers(std::stop_token) override { return why_; }
  base::Result<> Logout(std::stop_token) override { return base::Ok(); }
  base::Result<> Close() override { return base::Ok(); }

 private:
  const base::Error why_;
};

}  // namespace

base::Result<> BackendAvailable(std::string_view control_url) {
  if (IsSimControl(control_url)) {
    if (control_url.size() == kSimScheme.size()) {
      return base::Error("the control URL sim: names no folder (write sim:<folder>)");
    }
    return base::Ok();
  }
  std::string socket = DaemonSocketPath();
  // A socket is neither a file nor a folder; whatever else stands there fails the first
  // request with the daemon's address in the error.
  auto info = os::Stat(socket);
  if (info && info->type == os::FileType::kOther) return base::Ok();
  return base::Errorf(
             "%s: no tailnet daemon socket at %s, and the control URL is not "
             "sim:<folder> (the loopback simulation)",
             kErrNoBackend.text(), socket)
      .WithSentinel(kErrNoBackend);
}

std::unique_ptr<EmbeddedNode> OpenEmbeddedNode(NodeConfig config) {
  if (auto available = BackendAvailable(config.ControlURL); !available) {
    return std::make_unique<UnavailableNode>(std::move(available.error()));
  }
  if (IsSimControl(config.ControlURL)) {
    std::string folder = config.ControlURL.substr(kSimScheme.size());
    return NewSimNode(std::move(folder), std::move(config));
  }
  return NewLocalAPINode(DaemonSocketPath(), std::move(config));
}

}  // namespace palvero::tailnet
