#include "mcpsdk/http_server.h"

#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "http/host.h"
#include "os/memory.h"

namespace palvero::mcpsdk {
namespace {

constexpr std::string_view kJsonContentType = "application/json";
// A reply at least this long is followed by handing the freed heap back to the system.
constexpr size_t kLargeReply = size_t{4} << 20;
constexpr std::string_view kMissingSession = "Bad Request: missing Mcp-Session-Id header";
constexpr std::string_view kUnknownSession = "session not found";
constexpr std::string_view kBodyTooLarge = "Request body too large";
constexpr std::string_view kOriginRefused = "Forbidden: origin not allowed";
constexpr std::string_view kMethodRefused = "Method not allowed";
constexpr std::string_view kTooManySessions = "Service Unavailable: too many sessions";

void ReplyError(const httpd::ExchangePtr& ex, int status, std::string_view message,
                const Json& id = nullptr, int code = kInvalidRequest) {
  ex->header().Set("Content-Type", kJsonContentType);
  ex->WriteHeader(status);
  ex->Write(EncodeError(id, RpcError{code, std::string(message), nullptr}));
  ex->Finish();
}

// A loopback origin's host: "localhost" or a literal loopback address.
bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || http::IsLoopbackHost(host);
}

// The host of an origin ("http://localhost:3000" gives "localhost", "http://[::1]:3000" "::1").
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = origin.substr(scheme + 3);
  return http::HostOf(authority.substr(0, authority.find('/')));
}

std::string NewSessionId() {
  unsigned char bytes[16];
  base::RandomFill(bytes, sizeof bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Server server;
  HttpServerOptions options;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ServerSession>> sessions;  // guarded by mu
  std::chrono::steady_clock::time_point last_sweep;                          // guarded by mu

  Impl(Server s, HttpServerOptions o) : server(std::move(s)), options(std::move(o)) {}

  bool OriginAllowed(const httpd::Request& req) const {
    if (!req.header.Has("Origin")) return true;  // not a browser
    std::string origin = req.header.Get("Origin");
    for (const auto& allowed : options.allowed_origins) {
      if (origin == allowed) return true;
    }
    return IsLoopbackName(OriginHost(origin));
  }

  std::shared_ptr<ServerSession> Find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  void End(const std::string& id) {
    std::shared_ptr<ServerSession> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = std::move(it->second);
      sessions.erase(it);
    }
    s->Close();
    if (options.on_session_end) options.on_session_end(id);
  }

  void SweepIdle() {
    if (options.session_idle_timeout.count() <= 0) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    {
      std::lock_guard lock(mu);
      if (now - last_sweep < options.session_idle_timeout / 4) return;
      last_sweep = now;
      for (const auto& [id, s] : sessions) {
        if (s->in_flight() == 0 && now - s->last_active() >= options.session_idle_timeout) {
          expired.push_back(id);
        }
      }
    }
    for (const auto& id : expired) End(id);
  }

  // Makes room for one more session under the cap: ends the session idle the longest.
  // False when every session has a request in flight.
  bool MakeRoom() {
    if (options.max_sessions == 0) return true;
    std::string oldest;
    {
      std::lock_guard lock(mu);
      if (sessions.size() < options.max_sessions) return true;
      std::chrono::steady_clock::time_point oldest_at =
          std::chrono::steady_clock::time_point::max();
      for (const auto& [id, s] : sessions) {
        if (s->in_flight() != 0) continue;
        if (const auto at = s->last_active(); at < oldest_at) {
          oldest_at = at;
          oldest = id;
        }
      }
    }
    if (oldest.empty()) return false;
    End(oldest);
    return true;
  }

  void Serve(const httpd::ExchangePtr& ex) {
    SweepIdle();
    const auto& req = ex->request();
    if (!OriginAllowed(req)) return ReplyError(ex, 403, kOriginRefused);
    if (req.method == "POST") return Post(ex);
    if (req.method == "DELETE") return Delete(ex);
    ex->header().Set("Allow", "POST, DELETE");
    ReplyError(ex, 405, kMethodRefused);
  }

  void Delete(const httpd::ExchangePtr& ex) {
    std::string id = ex->request().header.Get(kSessionHeader);
    if (id.empty()) return ReplyError(ex, 400, kMissingSession);
    if (!Find(id)) return ReplyError(ex, 404, kUnknownSession);
    End(id);
    ex->WriteHeader(204);
    ex->Finish();
  }

  void Post(const httpd::ExchangePtr& ex) {
    auto& req = ex->request();
    if (req.body_too_large) return ReplyError(ex, 413, kBodyTooLarge);
    auto msg = ParseMessage(req.body);
    if (!msg)
      return ReplyError(ex, 400, msg.error().error.message, msg.error().id, msg.error().error.code);

    const bool initialize = msg->is_request() && msg->method == kMethodInitialize;
    std::string id;
    std::shared_ptr<ServerSession> session;
    if (initialize) {
      if (!MakeRoom()) return ReplyError(ex, 503, kTooManySessions, msg->id);
      // A new session, whatever session header came along (a client starting over).
      id = NewSessionId();
      session = server.NewSession(id, nullptr);
      {
        std::lock_guard lock(mu);
        sessions[id] = session;
      }
      if (options.on_session_start) options.on_session_start(id);
    } else {
      id = req.header.Get(kSessionHeader);
      if (id.empty()) return ReplyError(ex, 400, kMissingSession);
      session = Find(id);
      if (!session) return ReplyError(ex, 404, kUnknownSession);
      std::string version = req.header.Get(kProtocolVersionHeader);
      if (!version.empty() && !IsSupportedProtocolVersion(version)) {
        return ReplyError(ex, 400,
                          base::Sprintf("Bad Request: unsupported protocol version %q", version));
      }
    }

    Incoming in{ex->stop_token(), req.values};
    if (!msg->is_request()) {
      session->Handle(std::move(*msg), std::move(in), nullptr);
      ex->WriteHeader(202);
      ex->Finish();
      return;
    }
    ex->Defer();
    std::weak_ptr<Impl> self = weak_from_this();
    std::weak_ptr<ServerSession> weak_session = session;
    session->Handle(std::move(*msg), std::move(in),
                    [ex, self, weak_session, id, initialize](std::optional<std::string> text) {
                      if (!text) {
                        // Cancelled: its response is never sent.
                        ex->WriteHeader(202);
                        ex->Finish();
                        return;
                      }
                      if (initialize) {
                        auto s = weak_session.lock();
                        if (s && s->initialized()) {
                          ex->header().Set(kSessionHeader, id);
                        } else if (auto impl = self.lock()) {
                          impl->End(id);  // a failed initialize keeps no session
                        }
                      }
                      ex->header().Set("Content-Type", kJsonContentType);
                      ex->WriteHeader(200);
                      // Once a large reply is sent its bytes are free too (what making it
                      // took was freed before): give the pages back, or a long listing keeps
                      // the server at its largest size for good.
                      if (text->size() >= kLargeReply) {
                        ex->OnFinish([](int) { os::ReturnFreeMemory(); });
                      }
                      ex->WriteOwned(std::move(*text));
                      ex->Finish();
                    });
  }

  void CloseAll() {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, s] : sessions) ids.push_back(id);
    }
    for (const auto& id : ids) End(id);
  }
};

HttpServer::HttpServer(Server server, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(server), std::move(options))) {}

HttpServer::~HttpServer() {
  impl_->CloseAll();
}

void HttpServer::Serve(const httpd::ExchangePtr& ex) {
  impl_->Serve(ex);
}

httpd::Handler HttpServer::AsHandler() {
  std::shared_ptr<Impl> impl = impl_;
  return [impl](const httpd::ExchangePtr& ex) { impl->Serve(ex); };
}

void HttpServer::CloseAll() {
  impl_->CloseAll();
}

size_t HttpServer::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace palvero::mcpsdk
