#pragma once

// Host and port in the "host:port" and "[v6]:port" forms of addresses and authorities.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::http {

// Host part of "host:port" / "[v6]:port" (the whole text when there is no port).
std::string HostOf(std::string_view addr);
// A literal loopback address: 127.0.0.0/8, ::1 and IPv4-mapped 127.x, with or without square
// brackets. Names (localhost) are the caller's business.
bool IsLoopbackHost(std::string_view host);

// The canonical text of a literal IP address ("127.0.0.1", "::1"; brackets dropped and an
// IPv4-mapped address in its IPv4 form), or empty when the text is no IP address.
std::string CanonicalIP(std::string_view host);

struct HostPort {
  std::string host;  // without square brackets; empty for every interface
  uint16_t port = 0;
};

// Splits a listening address ("127.0.0.1:7070", ":7070", "[::1]:0"); the port is required.
base::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace palvero::http
