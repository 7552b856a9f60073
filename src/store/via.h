#pragma once

// The origin of a request as agent records keep it: the route by which the peer came.

#include <string>
#include <string_view>
#include <utility>

namespace palvero::store {

inline constexpr std::string_view kViaLocal = "local";
inline constexpr std::string_view kViaIP = "ip";
inline constexpr std::string_view kViaTailnet = "tailnet";

// The origin of one request; the empty Via means none.
struct Via {
  std::string Kind;   // "local", "ip" or "tailnet"
  std::string Value;  // the peer's address for "ip", its device name for "tailnet"
  bool empty() const { return Kind.empty(); }
  bool operator==(const Via&) const = default;
};

// "host (via ...)" for the admin roster: see the via texts in via.cpp.
std::string hostWithVia(std::string_view host, std::string_view kind, std::string_view value);
// The kind trimmed, and the value trimmed, when the kind is one of the three; else both empty.
std::pair<std::string, std::string> cleanVia(std::string_view kind, std::string_view value);

}  // namespace palvero::store
