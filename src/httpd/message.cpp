// Header fields, query and form decoding, escaping and the address helpers: the parts of the
// server that need no networking library.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "httpd/httpd.h"

namespace palvero::httpd {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` turns '+' into a space (query and form encoding).
base::Result<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Errorf("invalid URL escape %q", bad);
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      // Allowed as they are inside one path segment.
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Headers

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first field of the name keeps its place and spelling; the others go.
  bool seen = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualFold(it->first, name)) {
      ++it;
    } else if (!seen) {
      it->second.assign(value);
      seen = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!seen) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      fields_.emplace_back(f.first, std::string(value));
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Query

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    // A pair with a malformed escape is dropped; the rest of the query still counts.
    if (!key || !value) continue;
    auto it = q.values_.find(*key);
    if (it == q.values_.end())
      it = q.values_.emplace(std::move(*key), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Query::Has(std::string_view key) const {
  return values_.find(key) != values_.end();
}

const std::vector<std::string>* Query::Values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true);
}

std::string PathEscape(std::string_view s) {
  return Escape(s, false);
}

Query ParseForm(const Request& req) {
  std::string type = req.header.Get("Content-Type");
  std::string_view media(type);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  if (!EqualFold(media, "application/x-www-form-urlencoded")) return {};
  return Query::Parse(req.body);
}

// Replies

void Reply(const ExchangePtr& ex, int status, std::string_view content_type,
           std::string_view body) {
  if (!content_type.empty()) ex->header().Set("Content-Type", content_type);
  ex->WriteHeader(status);
  ex->Write(body);
  ex->Finish();
}

namespace {
constexpr std::string_view kEventStreamType = "text/event-stream";
}  // namespace

SseStream::SseStream(ExchangePtr ex) : ex_(std::move(ex)) {
  if (!ex_->header().Has("Content-Type")) ex_->header().Set("Content-Type", kEventStreamType);
}

void SseStream::Send(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    // A line break inside the name would start a field of its own.
    out += "event: ";
    for (char c : event) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += '\n';
  }
  // Every line of the data becomes its own "data:" field; CR LF, CR and LF all end a line.
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? end : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  ex_->Write(out);
  ex_->Flush();
}

void SseStream::Comment(std::string_view text) {
  std::string out = ": ";
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\n\n";
  ex_->Write(out);
  ex_->Flush();
}

// Addresses

std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  size_t colon = addr.find(':');
  // More than one colon without brackets is a bare IPv6 address, not host and port.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']' && host.size() >= 2) {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > 64) return false;
  std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback6, 16) == 0) return true;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

}  // namespace palvero::httpd
