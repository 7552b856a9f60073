/*
 * Picks the way an HTTP request takes to its server: directly, through this process's own tailnet
 * node, or through a proxy that listens on 127.0.0.1. ClientFor decides when the client is made,
 * and Switching wraps such a client so that it can be replaced while requests run. On the proxy
 * way, each request looks up the live proxies in the home folder, sends the token along and tells
 * the proxy's own refusals from server replies by a response header. The remembered token and the
 * clients kept per port have a mutex each, and neither is held during a request.
 */
#include "tailnet/transport.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "os/net.h"
#include "tailnet/enrolment.h"
#include "tailnet/node.h"
#include "tailnet/process_node.h"
#include "tailnet/proxy.h"
#include "workspace/names.h"

namespace palvero::tailnet {

namespace {

constexpr std::string_view kErrReadToken = "read tailnet token: %w";
constexpr std::string_view kErrTokenRejected = "tailnet proxy rejected the token";
constexpr std::string_view kErrUpstream = "tailnet proxy cannot reach the server (HTTP %d)";
constexpr std::string_view kErrProxyFailed = "tailnet proxy failed: %w";

// The limit of a request that sets none of its own.
httpc::Request WithLimit(httpc::Request req, std::chrono::milliseconds timeout) {
  if (req.timeout.count() <= 0 && timeout.count() > 0) req.timeout = timeout;
  return req;
}

}  // namespace

std::shared_ptr<httpc::RoundTripper> plainClient(const Timeouts& timeouts) {
  return std::make_shared<httpc::Client>(
      httpc::ClientOptions{.timeout = timeouts.Request, .connect_timeout = timeouts.Dial});
}

std::shared_ptr<httpc::RoundTripper> ClientFor(const std::string& home, std::string_view server_url,
                                               const Timeouts& timeouts) {
  if (!workspace::IsTailnet(server_url)) return plainClient(timeouts);
  // A node in this process comes before any proxy; the proxy way is for processes that have none.
  if (std::shared_ptr<Node> node = ProcessNode()) {
    // Each dial waits for the node as long as a dial does; the connect limit is not used.
    return std::make_shared<defaultPort>(node->HTTPTransport(), timeouts.Request);
  }
  return std::make_shared<ProxyTransport>(home, std::string(server_url), timeouts.Request);
}

// --- ProxyTransport ---

ProxyTransport::ProxyTransport(std::string home, std::string server_url,
                               std::chrono::milliseconds timeout, std::chrono::milliseconds dial)
    : home_(std::move(home)),
      server_url_(std::move(server_url)),
      timeout_(timeout),
      dial_(dial.count() > 0 ? dial : ProxyDialTimeout) {}

std::string ProxyTransport::rememberedToken() {
  std::lock_guard lock(token_mu_);
  return token_;
}

void ProxyTransport::clearToken(const std::string& rejected) {
  // Only the token that was refused: another request may have read a new one meanwhile.
  std::lock_guard lock(token_mu_);
  if (token_ == rejected) token_.clear();
}

base::Result<httpc::Response> ProxyTransport::Do(const httpc::Request& req, std::stop_token stop) {
  std::string token = rememberedToken();
  // Empty means the token was not read yet or was cleared after a refusal. The file is read
  // outside the lock, so requests that start together may each read it.
  if (token.empty()) {
    auto loaded = LoadToken(home_);
    if (!loaded) return base::Errorf(kErrReadToken, loaded.error());
    token = std::move(*loaded);
    std::lock_guard lock(token_mu_);
    token_ = token;
  }
  const std::string key = TRY(workspace::ServerKey(server_url_));
  // Looked up for each request, so proxies that started or ended since the last one are noticed.
  const std::vector<Entry> live = TRY(LiveEntries(home_, key, HeartbeatMaxAge));
  // Comes before the check for an empty list, so the clients of ended proxies are dropped even
  // when none is left.
  forget(live);
  if (live.empty()) return ErrNoProxy;

  std::optional<base::Error> last;
  const size_t tries = std::min<size_t>(live.size(), maxProxyAttempts);
  for (size_t i = 0; i < tries; ++i) {
    auto reply = attempt(req, stop, live[i].Port, token);
    if (reply) return reply;
    // This proxy works but cannot reach the server, so the error goes to the caller at once and no
    // other proxy is tried.
    if (base::Is(reply.error(), ErrUpstream)) return std::move(reply).error();
    last = std::move(reply).error();
    // Once any of the request went out, the proxy may have passed it on: trying another one
    // could run it twice.
    if (!base::Is(*last, httpc::kErrNotSent) || stop.stop_requested()) break;
  }
  return base::Errorf(kErrProxyFailed, *last);
}

base::Result<httpc::Response> ProxyTransport::attempt(const httpc::Request& req,
                                                      std::stop_token stop, int port,
                                                      const std::string& token) {
  std::shared_ptr<httpc::Client> client = transportFor(port);
  httpc::Request out = req;
  // Set on the copy, so the token never appears in the caller's request.
  out.header.Set(kTokenHeader, token);
  if (req.on_body) {
    // The proxy's own refusals are not the server's reply: their bodies stay here.
    out.on_body = [&req](const httpc::Response& head, std::string_view chunk) {
      const std::string reason = head.header.Get(kProxyHeader);
      if (reason == kProxyToken || reason == kProxyUpstream) return true;
      return req.on_body(head, chunk);
    };
  }
  httpc::Response reply = TRY(client->Do(out, std::move(stop)));
  const std::string reason = reply.header.Get(kProxyHeader);
  if (reason == kProxyToken) {
    // The next request reads the token file again: a new enrolment made a new token.
    clearToken(token);
    // Not marked as unsent, so Do stops here and does not offer the same token to the next proxy.
    return base::Error(std::string(kErrTokenRejected));
  }
  if (reason == kProxyUpstream) {
    // The sentinel is what Do recognises to stop its loop; the detail carries the status on to
    // callers.
    return base::Errorf(kErrUpstream, reply.status)
        .WithSentinel(ErrUpstream)
        .WithDetail(std::make_shared<UpstreamStatus>(reply.status));
  }
  return reply;
}

// Callers share ownership of the client, so forget can drop its entry while a request still runs
// on it.
std::shared_ptr<httpc::Client> ProxyTransport::transportFor(int port) {
  std::lock_guard lock(mu_);
  // A new port gets an empty pointer here and its client just below; later requests to that port
  // reuse the client and its open connections.
  auto& client = transports_[port];
  if (!client) {
    httpc::ClientOptions options;
    options.timeout = timeout_;
    // The request keeps its URL; its connections go to the proxy's port.
    options.dial = [port, limit = dial_](const std::string&, int,
                                         std::stop_token stop) -> base::Result<os::UniqueFd> {
      os::UniqueFd conn = TRY(os::DialTCP("127.0.0.1", port, "", stop, limit));
      (void)os::SetNoDelay(conn.get());
      return conn;
    };
    client = std::make_shared<httpc::Client>(std::move(options));
  }
  return client;
}

void ProxyTransport::forget(const std::vector<Entry>& live) {
  std::vector<std::shared_ptr<httpc::Client>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = transports_.begin(); it != transports_.end();) {
      bool still = std::any_of(live.begin(), live.end(),
                               [&](const Entry& e) { return e.Port == it->first; });
      if (still) {
        ++it;
      } else {
        // The pointer is moved out before erase destroys the entry; erase then gives the next
        // position, so the loop must not advance by itself.
        gone.push_back(std::move(it->second));
        it = transports_.erase(it);
      }
    }
  }
  // The clients close their kept connections here, outside the lock.
}

// --- defaultPort ---

std::string WithDefaultPort(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // Skipping the user part keeps the colon in "user:pass@box" from being taken for the start of a
  // port.
  size_t host_start = authority.rfind('@');
  host_start = host_start == std::string_view::npos ? 0 : host_start + 1;
  std::string_view host = authority.substr(host_start);
  size_t host_end = host.size();  // where ":port" would begin
  // The colons inside an IPv6 address are no port mark: "[::1]" has no port, and in "[::1]:80"
  // only the colon after the bracket counts.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string(url);
    if (close + 1 < host.size() && host[close + 1] == ':') host_end = close + 1;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  // With "box:80" host_end is 3 and 4 < 6, so the URL stays. With "box:" 4 < 4 fails, and the cut
  // drops the bare colon before the port is added.
  if (host_end + 1 < host.size()) return std::string(url);  // a port is named
  // No port, or a ":" with nothing after it.
  const size_t cut = start + host_start + host_end;
  return std::string(url.substr(0, cut)) + ":" + std::to_string(kDefaultServerPort) +
         std::string(url.substr(end));
}

defaultPort::defaultPort(std::shared_ptr<httpc::RoundTripper> next,
                         std::chrono::milliseconds timeout)
    : next_(std::move(next)), timeout_(timeout) {}

base::Result<httpc::Response> defaultPort::Do(const httpc::Request& req, std::stop_token stop) {
  std::string url = WithDefaultPort(req.url);
  const bool limit = req.timeout.count() <= 0 && timeout_.count() > 0;
  // The request is copied only when its URL or its limit has to change.
  if (url == req.url && !limit) return next_->Do(req, std::move(stop));
  httpc::Request copy = WithLimit(req, timeout_);
  copy.url = std::move(url);
  return next_->Do(copy, std::move(stop));
}

// --- Switching ---

Switching::Switching(std::string home)
    : home_(std::move(home)), direct_(std::make_shared<httpc::Client>()), current_(direct_) {}

void Switching::Use(std::string_view server_url) {
  // Built before the lock is taken, so requests do not wait for it. Those already running keep the
  // client they started with.
  auto next = workspace::IsTailnet(server_url) ? ClientFor(home_, server_url, {}) : direct_;
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<httpc::RoundTripper> Switching::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<httpc::Response> Switching::Do(const httpc::Request& req, std::stop_token stop) {
  // Current hands out a shared pointer and releases the lock first, so a long request does not
  // hold up Use.
  return Current()->Do(req, std::move(stop));
}

std::shared_ptr<Switching> NewSwitching(const std::string& home, std::string_view server_url) {
  auto s = std::make_shared<Switching>(home);
  s->Use(server_url);
  return s;
}

}  // namespace palvero::tailnet
