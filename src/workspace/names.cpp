#include "workspace/names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "os/file.h"
#include "os/process.h"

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

constexpr std::string_view kErrURLChar = "parse server URL: invalid character %q in URL";
constexpr std::string_view kErrURLEscape = "parse server URL: invalid escape in URL";
constexpr std::string_view kErrURLScheme = "parse server URL: missing or invalid scheme";
constexpr std::string_view kErrURLHost = "parse server URL: invalid host";
constexpr std::string_view kErrURLPort = "parse server URL: invalid port";

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~").find(c) != std::string_view::npos;
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, a sub-delimiter, one of `extra` or a well-formed "%HH".
base::Result<> CheckComponent(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !base::IsHexDigit(text[i + 1]) ||
          !base::IsHexDigit(text[i + 2])) {
        return base::Error(std::string(kErrURLEscape));
      }
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return base::Errorf(kErrURLChar, std::string(1, c));
  }
  return base::Ok();
}

// An IP literal between brackets: an IPv6 address (with an optional "%25" zone) or the
// future form "v" hex "." text.
bool ValidIPLiteral(std::string_view literal) {
  if (literal.size() > 1 && (literal[0] == 'v' || literal[0] == 'V')) {
    size_t dot = literal.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
    for (char c : literal.substr(1, dot - 1)) {
      if (!base::IsHexDigit(c)) return false;
    }
    for (char c : literal.substr(dot + 1)) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string address(literal.substr(0, literal.find("%25")));
  if (address.size() < literal.size()) {
    std::string_view zone = literal.substr(address.size() + 3);
    if (zone.empty() || !CheckComponent(zone, "")) return false;
  }
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

base::Result<> ParseAuthority(std::string_view authority, URLParts& p) {
  std::string_view host_port = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_userinfo = true;
    p.userinfo = std::string(authority.substr(0, at));
    p.user = p.userinfo.substr(0, p.userinfo.find(':'));
    TRY(CheckComponent(p.userinfo, ":@"));
    host_port = authority.substr(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return base::Error(std::string(kErrURLHost));
    std::string_view literal = host_port.substr(1, close - 1);
    if (!ValidIPLiteral(literal)) return base::Error(std::string(kErrURLHost));
    p.host = std::string(literal);
    p.bracketed = true;
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Error(std::string(kErrURLHost));
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = host_port.find(':');
    p.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = host_port.substr(colon + 1);
      has_port = true;
    }
    TRY(CheckComponent(p.host, ""));
  }
  if (has_port) {
    for (char c : port) {
      if (!IsDigit(c)) return base::Error(std::string(kErrURLPort));
    }
    p.port = std::string(port);
  }
  return base::Ok();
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

base::Result<URLParts> ParseURL(std::string_view text) {
  URLParts p;
  std::string_view rest = text;
  // A scheme is the text before a ":" that comes before any "/", "?" or "#".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    std::string_view scheme = rest.substr(0, colon);
    bool valid = !scheme.empty() && IsAlpha(scheme[0]);
    for (char c : scheme) {
      valid = valid && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
    }
    if (!valid) return base::Error(std::string(kErrURLScheme));
    p.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    TRY(CheckComponent(rest.substr(hash + 1), ":@/?#"));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(rest.substr(question + 1));
    TRY(CheckComponent(p.query, ":@/?"));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    p.has_authority = true;
    TRY(ParseAuthority(rest.substr(0, slash), p));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  p.path = std::string(rest);
  TRY(CheckComponent(p.path, ":@/"));
  return p;
}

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
  const std::string_view path = base::TrimRight(p.path, "/");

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
  std::string abs = base::CleanPath(TRY(os::AbsPath(root)));
  if (auto resolved = os::RealPath(abs)) abs = std::move(*resolved);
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
