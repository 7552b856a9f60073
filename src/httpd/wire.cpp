/*
 * Reads request targets, decimal counts and comma-separated lists, and builds reply heads and
 * fixed error replies as strings. No state is shared: the readers answer input they do not accept
 * with an empty optional or false, and the writers return the whole text at once. FormatHead
 * filters names through ValidFieldName and cleans values through AppendFieldValue, while
 * ErrorReply formats its bytes directly.
 */
#include "httpd/wire.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "http/status.h"

namespace palvero::httpd {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

void AppendFieldValue(std::string& out, std::string_view value) {
  // Scanning starts at the appended part, so the line breaks already in the head stay.
  const size_t from = out.size();
  out += value;
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

// The blanks around a field value or a list element (RFC 9110 OWS).
std::string_view TrimBlanks(std::string_view s) {
  return base::Trim(s, " \t");
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  s = TrimBlanks(s);
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum cannot overflow.
  // Leading zeros count towards the limit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. The complete element must match, so
    // "closed" does not count as "close".
    if (base::EqualFoldASCII(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<Target> SplitTarget(std::string_view target, std::string_view method) {
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    if (method != "OPTIONS") return std::nullopt;
    return Target{"*", ""};
  }
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view name = target.substr(0, scheme);
    if (!base::EqualFoldASCII(name, "http") && !base::EqualFoldASCII(name, "https")) {
      return std::nullopt;
    }
    std::string_view rest = target.substr(scheme + 3);
    size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return Target{"/", ""};
    target = rest.substr(path);
    if (target.front() == '?') return Target{"/", std::string(target.substr(1))};
  }
  size_t q = target.find('?');
  Target out{std::string(target.substr(0, q)), ""};
  if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
  return out;
}

std::string FormatHead(int status, const http::Headers& header) {
  const std::string_view reason = http::ReasonPhrase(status);
  // The 4 covers the colon, the space and the line end of a field. Skipped fields only make the
  // reservation larger than needed.
  size_t size = 32 + reason.size();
  for (const auto& [name, value] : header.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : header.fields()) {
    if (!ValidFieldName(name)) continue;
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string ErrorReply(int status) {
  std::string text = base::Sprintf("%d %s", status, http::ReasonPhrase(status));
  return base::Sprintf(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: %d\r\n\r\n%s",
      text, text.size(), text);
}

}  // namespace palvero::httpd
