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

constexpr std::string_view kTokenRejected = "tailnet proxy token rejected\n";
constexpr std::string_view kUpstreamUnreachable = "tailnet server unreachable\n";
constexpr std::string_view kBodyTooLarge = "request body too large\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Fields of one connection only, never passed on (RFC 9110 7.6.1), and those the proxy
// drops so that the server sees the gateway's node as the peer and no token.
bool Dropped(std::string_view name, const std::vector<std::string>& connection_listed) {
  static constexpr std::string_view kAlways[] = {"Connection",
                                                 "Proxy-Connection",
                                                 "Keep-Alive",
                                                 "Proxy-Authenticate",
                                                 "Proxy-Authorization",
                                                 "TE",
                                                 "Trailer",
                                                 "Transfer-Encoding",
                                                 "Upgrade",
                                                 "Content-Length",
                                                 "Expect",
                                                 "Host",
                                                 kTokenHeader,
                                                 "Forwarded",
                                                 "X-Forwarded-For",
                                                 "X-Forwarded-Host",
                                                 "X-Forwarded-Proto"};
  for (std::string_view d : kAlways) {
    if (base::EqualFoldASCII(name, d)) return true;
  }
  for (const std::string& listed : connection_listed) {
    if (base::EqualFoldASCII(name, listed)) return true;
  }
  return false;
}

// The field names a Connection header lists: they are of this connection only.
std::vector<std::string> ConnectionListed(const http::Headers& header) {
  std::vector<std::string> names;
  for (const std::string& value : header.Values("Connection")) {
    for (const std::string& part : base::Split(value, ",")) {
      std::string_view name = base::TrimASCII(part);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

// Fields of the server's reply that concern only the connection they came on.
bool HopByHopReply(std::string_view name, const std::vector<std::string>& connection_listed) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection",  "Keep-Alive", "TE",
                                              "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (std::string_view d : kHop) {
    if (base::EqualFoldASCII(name, d)) return true;
  }
  for (const std::string& listed : connection_listed) {
    if (base::EqualFoldASCII(name, listed)) return true;
  }
  return false;
}

void ReplyPlain(const httpd::ExchangePtr& ex, int status, std::string_view proxy_reason,
                std::string_view body) {
  if (!proxy_reason.empty()) ex->header().Set(kProxyHeader, proxy_reason);
  ex->header().Set("X-Content-Type-Options", "nosniff");
  httpd::Reply(ex, status, kPlainText, body);
}

// The path and query of the request as it was sent.
std::string PathAndQuery(const httpd::Request& req) {
  if (req.target.starts_with("/")) return req.target;
  std::string out = req.raw_path.empty() ? "/" : req.raw_path;
  if (!req.raw_query.empty()) out += "?" + req.raw_query;
  return out;
}

}  // namespace

namespace {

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
  upstream_ = "http://" + TRY(workspace::TailnetTarget(server_url_));
  {
    auto token = LoadToken(home_);
    if (!token) return base::Errorf("read tailnet token: %w", token.error());
    auto info = os::Stat(HomePaths(home_).Token);
    std::lock_guard lock(token_mu_);
    token_ = std::move(*token);
    if (info) token_file_ = *info;
  }
  upstream_transport_ = node_->HTTPTransport();

  httpd::Options options;
  options.read_header_timeout = kHeaderReadTimeout;
  options.idle_timeout = kProxyServerIdleTimeout;
  options.max_body_bytes = kMaxForwardedBody;
  http_ =
      std::make_unique<httpd::Server>([this](const httpd::ExchangePtr& ex) { Serve(ex); }, options);
  // The server owns the socket from here on, also when it refuses it.
  TRY(http_->ServeListener(listener_.Release()));
  http_->Start();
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
    (void)http_->Shutdown(kShutdownGrace);
  } else {
    listener_.Reset();
    http_.reset();
  }
  (void)RemoveEntry(home_, server_key_, port_);
}

void Proxy::Serve(const httpd::ExchangePtr& ex) {
  if (!guard(ex->request().header.Get(kTokenHeader))) {
    ReplyPlain(ex, 401, kProxyToken, kTokenRejected);
    return;
  }
  if (ex->request().path == kStatusPath) {
    status(ex);
    return;
  }
  Forward(ex);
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

void Proxy::status(const httpd::ExchangePtr& ex) {
  SelfInfo self = node_->Self(ex->stop_token());
  ProxyStatus st{.Node = self.Name.empty() ? node_->RequestedName() : self.Name,
                 .Server = server_url_,
                 .Project = project_,
                 .Connected = self.Connected};
  if (auto err = node_->Err()) st.Error = RedactAuthKeys(err->message());
  httpd::Reply(ex, 200, "application/json", ProxyStatusJSON(st));
}

void Proxy::Forward(const httpd::ExchangePtr& ex) {
  httpd::Request& in = ex->request();
  if (in.body_too_large) {
    ReplyPlain(ex, 413, {}, kBodyTooLarge);
    return;
  }
  httpc::Request out{.method = in.method, .url = upstream_ + PathAndQuery(in)};
  const std::vector<std::string> listed = ConnectionListed(in.header);
  for (const auto& [name, value] : in.header.fields()) {
    if (!Dropped(name, listed)) out.header.Add(name, value);
  }
  out.body = std::move(in.body);

  // The reply goes out as it comes, so that event streams and long replies flow.
  bool head_sent = false;
  auto send_head = [&](const httpc::Response& head) {
    const std::vector<std::string> reply_listed = ConnectionListed(head.header);
    for (const auto& [name, value] : head.header.fields()) {
      if (!HopByHopReply(name, reply_listed)) ex->header().Add(name, value);
    }
    ex->WriteHeader(head.status);
    head_sent = true;
  };
  out.on_body = [&](const httpc::Response& head, std::string_view chunk) {
    if (!head_sent) send_head(head);
    ex->Write(chunk);
    ex->Flush();
    return true;
  };
  auto reply = upstream_transport_->Do(out, ex->stop_token());
  if (!reply) {
    if (head_sent) {
      // Part of the reply is out; the rest cannot follow.
      logging::L_debug("tailnet proxy reply cut short error=%s", reply.error().message());
      ex->Finish();
      return;
    }
    logging::L_debug("tailnet proxy upstream failed error=%s", reply.error().message());
    ReplyPlain(ex, 502, kProxyUpstream, kUpstreamUnreachable);
    return;
  }
  if (!head_sent) send_head(*reply);
  ex->Finish();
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
