#include "workspace/names.h"

#include <limits.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kSlugRule = "must match [a-z0-9][a-z0-9_-]{0,31}";
constexpr std::string_view kReservedSentence = "\"team\" is reserved for shared files";
constexpr std::string_view kErrNotAbsolute = "server must be an absolute URL";
constexpr std::string_view kErrScheme = "server URL must use http, https or tailnet";
constexpr std::string_view kErrNotTailnet = "not a tailnet server address";
constexpr std::string_view kErrEmptyRoot = "project root is empty";
constexpr std::string_view kTailnetPrefix = "tailnet://";
constexpr std::string_view kTailnetDefaultPort = "7070";

// The parts of a URL as written (percent-encoding kept).
struct URLParts {
  std::string scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string user;      // before the first ":" of the user information
  std::string userinfo;  // the whole user information, password included
  std::string host;      // without brackets
  bool bracketed = false;
  std::string port;  // empty when none or empty
  std::string path;
  bool has_query = false;
  std::string query;
};

base::Result<URLParts> ParseURL(std::string_view text) {
  auto parsed =
      boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return base::Errorf("parse server URL: %s", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  URLParts p;
  p.scheme = std::string(u.scheme());
  p.has_authority = u.has_authority();
  if (p.has_authority) {
    p.has_userinfo = u.has_userinfo();
    p.userinfo = std::string(u.encoded_userinfo());
    p.user = std::string(u.encoded_user());
    p.host = std::string(u.encoded_host_address());
    p.bracketed = u.host_type() == boost::urls::host_type::ipv6 ||
                  u.host_type() == boost::urls::host_type::ipvfuture;
    if (u.has_port()) p.port = std::string(u.port());
  }
  p.path = std::string(u.encoded_path());
  // After an authority the path is empty or starts with "/"; anything else is a port that
  // is not a number ("host:abc"), which the parser lets through as a path.
  if (p.has_authority && !p.path.empty() && p.path.front() != '/') {
    return base::Errorf("parse server URL: invalid port");
  }
  p.has_query = u.has_query();
  p.query = std::string(u.encoded_query());
  return p;
}

std::string HostWithPort(const URLParts& p, std::string_view host) {
  std::string out;
  if (p.bracketed || host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  if (!p.port.empty()) out += ":" + p.port;
  return out;
}

bool IsDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
         (scheme == "tailnet" && port == kTailnetDefaultPort);
}

}  // namespace

bool IsSlug(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

base::Result<> ValidateSlug(std::string_view text) {
  if (IsSlug(text)) return base::Ok();
  return base::Errorf("%w\n%s", base::Error(ErrInvalidSlug), kSlugRule);
}

base::Result<> ValidateAgentSlug(std::string_view text) {
  TRY(ValidateSlug(text));
  if (text == kReservedAgentName) {
    return base::Errorf("%w\n%s", base::Error(ErrInvalidSlug), kReservedSentence);
  }
  return base::Ok();
}

base::Result<std::string> canonicalServerURL(std::string_view text) {
  URLParts p = TRY(ParseURL(base::TrimSpace(text)));
  if (p.scheme.empty() || !p.has_authority || p.host.empty()) {
    return base::Error(std::string(kErrNotAbsolute));
  }
  std::string scheme = base::ToLowerASCII(p.scheme);
  std::string host = base::ToLowerASCII(p.host);
  if (IsDefaultPort(scheme, p.port)) p.port.clear();
  std::string path = p.path == "/" ? "" : p.path;
  while (!path.empty() && path.back() == '/') path.pop_back();

  std::string out = scheme + "://";
  if (p.has_userinfo) out += p.userinfo + "@";
  out += HostWithPort(p, host);
  out += path;
  if (p.has_query) out += "?" + p.query;
  return out;
}

base::Result<std::string> ValidateServer(std::string_view text) {
  std::string canonical = TRY(canonicalServerURL(text));
  std::string_view scheme = std::string_view(canonical).substr(0, canonical.find(':'));
  if (scheme != "http" && scheme != "https" && scheme != "tailnet") {
    return base::Error(std::string(kErrScheme));
  }
  return canonical;
}

std::string DisplayServerURL(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  auto parsed = ParseURL(trimmed);
  if (parsed && parsed->has_authority && !parsed->scheme.empty()) {
    const URLParts& p = *parsed;
    std::string out = p.scheme + "://";
    if (p.has_userinfo) out += p.user + "@";
    out += HostWithPort(p, p.host);
    out += p.path;
    return out;
  }
  // Not a URL with a host: drop whatever could be a query and everything up to an "@",
  // where a password would stand.
  std::string_view rest = trimmed.substr(0, trimmed.find_first_of("?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

std::string stableKey(std::string_view text) {
  return base::Sha256Hex(text);
}

base::Result<std::string> ServerKey(std::string_view server_url) {
  return stableKey(TRY(canonicalServerURL(server_url)));
}

bool IsTailnet(std::string_view server_url) {
  return base::ToLowerASCII(base::TrimSpace(server_url)).starts_with(kTailnetPrefix);
}

base::Result<std::string> TailnetTarget(std::string_view server_url) {
  auto parsed = ParseURL(base::TrimSpace(server_url));
  if (!parsed || !base::EqualFoldASCII(parsed->scheme, "tailnet") || parsed->host.empty()) {
    return base::Error(std::string(kErrNotTailnet));
  }
  URLParts& p = *parsed;
  if (p.port.empty()) p.port = std::string(kTailnetDefaultPort);
  return HostWithPort(p, p.host);
}

base::Result<std::string> ProjectKey(std::string_view root) {
  if (root.empty()) return base::Error(std::string(kErrEmptyRoot));
  std::string abs = base::CleanPath(TRY(base::AbsPath(root)));
  std::unique_ptr<char, decltype(&free)> resolved(realpath(abs.c_str(), nullptr), &free);
  if (resolved) abs = resolved.get();
  return stableKey(abs);
}

bool SameProject(std::string_view a, std::string_view b) {
  auto ka = ProjectKey(NormalizeClientPath(a));
  auto kb = ProjectKey(NormalizeClientPath(b));
  return ka && kb && *ka == *kb;
}

std::string NormalizeClientPath(std::string_view path) {
  return base::CleanPath(base::TrimSpace(path));
}

}  // namespace palvero::workspace
