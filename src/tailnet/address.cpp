/*
 * Takes the text of an address apart, strictly into host and port or leniently into the host
 * alone. Both treat a leading bracket as the start of an IPv6 host, and neither checks the host
 * itself.
 */
#include "tailnet/address.h"

#include "base/strings.h"

namespace palvero::tailnet {

base::Result<HostPort> SplitHostPort(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return base::Errorf("address %s: missing ']'", address);
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return base::Errorf("address %s: missing port", address);
    }
    // For "[fd7a::5]:80" the bracket closes at index 8, so the host is the 7 characters from 1 and
    // the port starts at 10.
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return base::Errorf("address %s: missing port", address);
    host = address.substr(0, colon);
    // "fd7a::5:80" would split into "fd7a::5" and 80, but without brackets that is ambiguous, so
    // it is refused.
    if (host.find(':') != std::string::npos) {
      return base::Errorf("address %s: too many colons", address);
    }
    port = address.substr(colon + 1);
  }
  uint64_t n = 0;
  // Checking the digits first refuses signs, as in "+80".
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || !base::ParseUint(port, n) || n > 65535) {
    return base::Errorf("address %s: invalid port", address);
  }
  return HostPort{host, static_cast<int>(n)};
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end != std::string::npos) return address.substr(1, end - 1);
    return address;
  }
  size_t colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    return address.substr(0, colon);
  }
  return address;
}

}  // namespace palvero::tailnet
