#include "server/request_filter.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/host.h"
#include "server/routes.h"

namespace palvero::server {
namespace {

// Where withVia keeps the origin among the request's values; clients cannot set these.
constexpr std::string_view kViaKindKey = "server.via.kind";
constexpr std::string_view kViaValueKey = "server.via.value";

constexpr std::string_view kAdminPath = "/admin";
constexpr std::string_view kAdminPrefix = "/admin/";
constexpr std::string_view kLocalhost = "localhost";

// The HTTP server's standard not-found reply, which tells nothing of what is behind it.
constexpr std::string_view kPlainNotFound = "404 page not found";
constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

constexpr std::string_view kLocalhostSuffix = ".localhost";
constexpr std::string_view kLocalSuffix = ".local";

constexpr std::string_view kErrInvalidPath = "invalid path";
constexpr std::string_view kErrForeignHost = "host %q is not a name of this server";
constexpr std::string_view kErrForbiddenOrigin = "forbidden origin";

bool IsAdminPath(std::string_view path) {
  return path == kAdminPath || path.starts_with(kAdminPrefix);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false on anything else.
bool SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port) {
  port = {};
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      return false;  // a bare IPv6 address is no Host
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return !host.empty();
}

// A name as compared: lower case, without the one trailing dot a fully qualified name may
// carry.
std::string NormalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

// One DNS label: letters, digits and inner hyphens, at most 63 of them.
bool SingleLabel(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The Host names one of `names` (lower case, without a trailing dot).
bool MoreNamesHost(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name, port;
  if (!SplitAuthority(host, name, port) || name.starts_with('[')) return false;
  return std::find(names.begin(), names.end(), NormalName(name)) != names.end();
}

void PlainNotFound(const httpd::ExchangePtr& ex) {
  ex->header().Set("X-Content-Type-Options", "nosniff");
  std::string body(kPlainNotFound);
  body += '\n';
  httpd::Reply(ex, 404, kPlainTextType, body);
}

}  // namespace

httpd::Handler withVia(httpd::Handler next, ViaFunc origin) {
  return [next = std::move(next), origin = std::move(origin)](const httpd::ExchangePtr& ex) {
    httpd::Request& req = ex->request();
    store::Via via = origin(req);
    req.values[std::string(kViaKindKey)] = via.Kind;
    req.values[std::string(kViaValueKey)] = via.Value;
    next(ex);
  };
}

store::Via viaPlain(const httpd::Request& req) {
  std::string host = http::HostOf(req.remote_addr);
  if (http::IsLoopbackHost(host)) return store::Via{std::string(store::kViaLocal), ""};
  return store::Via{std::string(store::kViaIP), std::move(host)};
}

store::Via requestVia(const httpd::Request& req) {
  auto kind = req.values.find(std::string(kViaKindKey));
  if (kind == req.values.end() || kind->second.empty()) return {};
  store::Via via{kind->second, ""};
  if (auto value = req.values.find(std::string(kViaValueKey)); value != req.values.end()) {
    via.Value = value->second;
  }
  return via;
}

bool CleanRequestPath(std::string_view raw_path, std::string_view path) {
  // "%2F" would let "/admin%2F..." and "/admin/..." differ between filter and router.
  for (size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] == '%' && raw_path[i + 1] == '2' && (raw_path[i + 2] | 0x20) == 'f') {
      return false;
    }
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool LocalHostHeader(std::string_view host) {
  std::string_view name, port;
  if (!SplitAuthority(host, name, port)) return false;
  return base::EqualFoldASCII(name, kLocalhost) || http::IsLoopbackHost(name);
}

ServerNames ServerHostNames(std::string_view listen, std::string_view hostname) {
  ServerNames own;
  auto add_name = [&own](std::string_view name) {
    std::string normal = NormalName(name);
    if (normal.empty() || std::find(own.names.begin(), own.names.end(), normal) != own.names.end())
      return;
    own.names.push_back(std::move(normal));
  };
  if (!hostname.empty()) {
    add_name(hostname);
    const std::string_view label = hostname.substr(0, hostname.find('.'));
    add_name(label);
    add_name(std::string(label) + std::string(kLocalSuffix));
  }
  if (auto hp = http::SplitHostPort(listen); hp && !hp->host.empty()) {
    if (std::string ip = http::CanonicalIP(hp->host); !ip.empty()) {
      // Every interface is no address a client reaches: those come from the connection.
      if (ip != "0.0.0.0" && ip != "::") own.addresses.push_back(std::move(ip));
    } else {
      add_name(hp->host);
    }
  }
  return own;
}

bool OwnHost(std::string_view host, std::string_view local_addr, const ServerNames& own) {
  if (host.empty()) return true;
  std::string_view name, port;
  if (!SplitAuthority(host, name, port)) return false;
  if (std::string ip = http::CanonicalIP(name); !ip.empty()) {
    if (http::IsLoopbackHost(ip)) return true;
    if (ip == http::CanonicalIP(http::HostOf(local_addr))) return true;
    return std::find(own.addresses.begin(), own.addresses.end(), ip) != own.addresses.end();
  }
  if (name.starts_with('[')) return false;  // brackets hold an address, nothing else
  const std::string normal = NormalName(name);
  if (normal == kLocalhost || normal.ends_with(kLocalhostSuffix)) return true;
  // A name of one label is resolved on this side of the network only (the hosts file, a
  // tailnet's short names such as tailnet://<device>, a LAN's own names): a web page can make
  // only a name of the public DNS resolve to us, and every one of those has a dot.
  // (With a final dot it is a name from the root of the public DNS, whatever its length.)
  if (!name.ends_with('.') && SingleLabel(normal)) return true;
  return std::find(own.names.begin(), own.names.end(), normal) != own.names.end();
}

httpd::Handler ownHostOnly(httpd::Handler next, ServerNames own, NamesFunc more) {
  return [next = std::move(next), own = std::move(own),
          more = std::move(more)](const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    if (!OwnHost(req.host, req.local_addr, own) && !(more && MoreNamesHost(req.host, more()))) {
      writeJSON(ex, 421, errorResponse(base::Sprintf(kErrForeignHost, req.host)));
      return;
    }
    next(ex);
  };
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  // Behind a TLS proxy the page is https while the request reaching us names the same Host.
  struct Scheme {
    std::string_view prefix;
    std::string_view default_port;
  };
  static constexpr Scheme kSchemes[] = {{"http://", "80"}, {"https://", "443"}};
  for (const Scheme& scheme : kSchemes) {
    if (origin.size() <= scheme.prefix.size() ||
        !base::EqualFoldASCII(origin.substr(0, scheme.prefix.size()), scheme.prefix)) {
      continue;
    }
    std::string_view their_host, their_port, my_host, my_port;
    if (!SplitAuthority(origin.substr(scheme.prefix.size()), their_host, their_port)) return false;
    if (!SplitAuthority(host, my_host, my_port)) return false;
    // A Host without a port was reached on the default port of the page's scheme.
    if (their_port.empty()) their_port = scheme.default_port;
    if (my_port.empty()) my_port = scheme.default_port;
    return base::EqualFoldASCII(their_host, my_host) && their_port == my_port;
  }
  return false;
}

httpd::Handler localOnlyAdmin(httpd::Handler next, bool remote_peers) {
  return [next = std::move(next), remote_peers](const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    if (!CleanRequestPath(req.raw_path, req.path)) {
      writeJSON(ex, 400, errorResponse(kErrInvalidPath));
      return;
    }
    if (IsAdminPath(req.path) &&
        (remote_peers || !http::IsLoopbackHost(http::HostOf(req.remote_addr)) ||
         !LocalHostHeader(req.host))) {
      PlainNotFound(ex);
      return;
    }
    for (const std::string& origin : req.header.Values("Origin")) {
      if (!SameOrigin(origin, req.host)) {
        writeJSON(ex, 403, errorResponse(kErrForbiddenOrigin));
        return;
      }
    }
    next(ex);
  };
}

}  // namespace palvero::server
