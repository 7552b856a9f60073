#pragma once

// "host:port" texts of tailnet addresses, with an IPv6 host in brackets.

#include <string>

#include "base/error.h"

namespace palvero::tailnet {

struct HostPort {
  std::string host;  // without brackets; empty for ":7070"
  int port = 0;
};

// Splits "host:port", "[v6]:port" or ":port"; the port must be 0 to 65535 in decimal.
// Error: "address x: missing port" and the like.
base::Result<HostPort> SplitHostPort(const std::string& address);
// The host part of an address; an address without a port is its own host.
std::string HostOf(const std::string& address);

}  // namespace palvero::tailnet
