#include "tailnet/proxy.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "os/net.h"
#include "tailnet/enrolment.h"
#include "tailnet/forward.h"
#include "tailnet/redact.h"
#include "tailnet/registry.h"
#include "workspace/names.h"

namespace palvero::tailnet {

namespace {

constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);
constexpr auto kProxyServerIdleTimeout = std::chrono::seconds(120);
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// A node that takes longer than this to come up is reported as not connected.
constexpr auto kNodeWait = std::chrono::hours(1);
// Larger than the server's own limit, so that the server answers a body it finds too large
// in its own words; a body beyond this is not forwarded cut short.
constexpr size_t kMaxForwardedBody = 32 * 1024 * 1024;

// The status record's fields, in the order of its JSON form: a text or a flag each.
struct StatusField {
  const char* key;
  std::string ProxyStatus::*text = nullptr;
  bool ProxyStatus::*flag = nullptr;
  bool omit_empty = false;
};
constexpr StatusField kStatusFields[] = {
    {.key = "node", .text = &ProxyStatus::Node},
    {.key = "server", .text = &ProxyStatus::Server},
    {.key = "project", .text = &ProxyStatus::Project},
    {.key = "connected", .flag = &ProxyStatus::Connected},
    {.key = "error", .text = &ProxyStatus::Error, .omit_empty = true},
};

}  // namespace

std::string ProxyStatusJSON(const ProxyStatus& status) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const StatusField& f : kStatusFields) {
    if (f.flag != nullptr) {
      doc[f.key] = status.*f.flag;
    } else if (!f.omit_empty || !(status.*f.text).empty()) {
      doc[f.key] = status.*f.text;
    }
  }
  return base::json::Write(doc, {.trailing_newline = true});
}

base::Result<ProxyStatus> ParseProxyStatus(std::string_view text) {
  auto doc = TRY(base::json::Parse(text));
  if (!doc.is_object()) return base::Error("proxy status: not a JSON object");
  ProxyStatus status;
  for (const StatusField& f : kStatusFields) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    if (f.flag != nullptr) {
      if (!it->is_boolean()) return base::Errorf("proxy status: %s is not true or false", f.key);
      status.*f.flag = it->get<bool>();
    } else {
      if (!it->is_string()) return base::Errorf("proxy status: %s is not a text", f.key);
      status.*f.text = it->get<std::string>();
    }
  }
  return status;
}

base::Result<std::unique_ptr<Proxy>> NewProxy(const std::string& home,
                                              const std::string& server_url,
                                              const std::string& project) {
  std::string key = TRY(workspace::ServerKey(server_url));
  os::UniqueFd listener = TRY(os::ListenTCP("127.0.0.1", 0));
  os::SocketAddress at = TRY(os::LocalAddress(listener.get()));
  return std::unique_ptr<Proxy>(
      new Proxy(home, server_url, std::move(key), project, std::move(listener), at.port));
}

Proxy::Proxy(std::string home, std::string server_url, std::string server_key, std::string project,
             os::UniqueFd listener, int port)
    : home_(std::move(home)),
      server_url_(std::move(server_url)),
      server_key_(std::move(server_key)),
      project_(std::move(project)),
      port_(port),
      listener_(std::move(listener)) {}

Proxy::~Proxy() {
  Close();
}

base::Result<> Proxy::Start(std::shared_ptr<Node> node) {
  std::lock_guard life(life_mu_);
  if (closed_) return base::Error("tailnet proxy closed");
  if (started_) return base::Error("tailnet proxy already started");
  started_ = true;
  node_ = std::move(node);
  const std::string target = TRY(workspace::TailnetTarget(server_url_));
  {
    auto token = LoadToken(home_);
    if (!token) return base::Errorf("read tailnet token: %w", token.error());
    auto info = os::Stat(HomePaths(home_).Token);
    std::lock_guard lock(token_mu_);
    token_ = std::move(*token);
    if (info) token_file_ = *info;
  }

  ForwardOptions options{.status_path = std::string(kStatusPath),
                         .upstream_host = target,
                         .read_header_timeout = kHeaderReadTimeout,
                         .idle_timeout = kProxyServerIdleTimeout,
                         .max_body_bytes = kMaxForwardedBody};
  ForwardHooks hooks{.guard = [this](std::string_view token) { return guard(token); },
                     .status = [this](std::stop_token stop) { return status(std::move(stop)); },
                     // Each new connection to the server waits for the node as a dial does.
                     .dial =
                         [this, target](std::stop_token stop) {
                           return node_->DialContext(std::move(stop), "tcp", target);
                         }};
  // The server owns the socket from here on, also when it refuses it.
  forward_ = TRY(ForwardServer::Start(std::move(listener_), std::move(options), std::move(hooks)));
  serving_ = true;
  advertiser_ = std::thread([this, stop = cancel_.get_token()] { advertise(stop); });
  return base::Ok();
}

void Proxy::Close() {
  std::lock_guard life(life_mu_);
  if (closed_) return;
  closed_ = true;
  if (serving_) {
    // The advertiser goes first: a heartbeat after the removal would put the entry back.
    cancel_.request_stop();
    if (advertiser_.joinable()) advertiser_.join();
    (void)forward_->Shutdown(kShutdownGrace);
  } else {
    listener_.Reset();
  }
  (void)RemoveEntry(home_, server_key_, port_);
}

bool Proxy::guard(std::string_view presented) {
  // An empty token guards nothing: neither a missing header nor an empty token file lets a
  // request through.
  if (presented.empty()) return false;
  const std::string path = HomePaths(home_).Token;
  std::lock_guard lock(token_mu_);
  // A re-enrolment replaces the file: the token is read again when the file is another one,
  // so the previous token stops working at once, and when a caller presents another token.
  auto info = os::Stat(path);
  bool changed = info && (!os::SameFile(*info, token_file_) ||
                          info->mtime_ns != token_file_.mtime_ns || info->size != token_file_.size);
  if (changed || token_.empty() || !base::ConstantTimeEqual(presented, token_)) {
    auto fresh = LoadToken(home_);
    if (fresh && !fresh->empty()) {
      token_ = std::move(*fresh);
      if (info) token_file_ = *info;
    }
  }
  return !token_.empty() && base::ConstantTimeEqual(presented, token_);
}

std::string Proxy::status(std::stop_token stop) {
  SelfInfo self = node_->Self(std::move(stop));
  ProxyStatus st{.Node = self.Name.empty() ? node_->RequestedName() : self.Name,
                 .Server = server_url_,
                 .Project = project_,
                 .Connected = self.Connected};
  if (auto err = node_->Err()) st.Error = RedactAuthKeys(err->message());
  return ProxyStatusJSON(st);
}

void Proxy::advertise(std::stop_token stop) {
  if (auto up = node_->Ready(stop, kNodeWait); !up) {
    (void)WriteLastError(home_, up.error().message());
    return;
  }
  (void)ClearLastError(home_);
  (void)RemoveStale(home_, server_key_, HeartbeatMaxAge);
  if (auto made = CreateEntry(home_, server_key_, port_); !made) {
    logging::L_warn("tailnet proxy entry not created: %s", made.error().message());
    return;
  }
  logging::L_info("tailnet proxy port=%d node=%s", port_, node_->RequestedName());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_for(lock, stop, HeartbeatInterval, [] { return false; });
    if (stop.stop_requested()) return;
    // A heartbeat that cannot be written ends advertising; the entry then goes stale.
    if (!Touch(home_, server_key_, port_)) return;
  }
}

}  // namespace palvero::tailnet
