/*
 * Takes addresses apart as text and classifies literal IPs by their bytes. HostOf has no failure
 * result and falls back to the whole text, while SplitHostPort insists on a port and reports what
 * is wrong. The two IP functions parse with inet_pton, so different spellings of one address
 * compare equal and names are not resolved.
 */
#include "http/host.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace palvero::http {

std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // Whatever follows the bracket is ignored, so "[::1]" and "[::1]:7070" both give "::1".
    // Without a closing bracket the text is returned unchanged.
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
  // inet_pton needs a terminated string, which a view does not promise; the length limit above
  // keeps this copy small.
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

std::string CanonicalIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > 64) return {};
  const std::string text(host);
  char out[INET6_ADDRSTRLEN];
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    return inet_ntop(AF_INET, v4, out, sizeof out) ? std::string(out) : std::string();
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return {};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMappedPrefix, 12) == 0) {
    return inet_ntop(AF_INET, v6 + 12, out, sizeof out) ? std::string(out) : std::string();
  }
  return inet_ntop(AF_INET6, v6, out, sizeof out) ? std::string(out) : std::string();
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // A port must follow the bracket directly, and the size is tested before the character after
    // the bracket is read.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return base::Errorf("address %s: missing port in address", address);
    }
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address %s: missing port in address", address);
    }
    out.host = std::string(address.substr(0, colon));
    // The split is at the last colon, so "1:2:3" leaves "1:2" as the host and fails here. An IPv6
    // address therefore needs brackets.
    if (out.host.find(':') != std::string::npos) {
      return base::Errorf("address %s: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  // Digits only (no sign, no white space), at most 65535.
  uint64_t p = 0;
  // Nineteen digits fit in 64 bits, so p cannot wrap round to a small, valid-looking port before
  // the range test. Leading zeros are accepted: "007070" is 7070.
  bool ok = !port.empty() && port.size() <= 19;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) p = p * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || p > 65535) return base::Errorf("address %s: invalid port %q", address, port);
  out.port = static_cast<uint16_t>(p);
  return out;
}

}  // namespace palvero::http
