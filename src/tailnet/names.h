#pragma once

// Tailnet device names. A device name is one DNS label: at most 63 bytes of [a-z0-9-], made
// of a fixed prefix, a middle part cut to fit and a fixed suffix.

#include <cstddef>
#include <string>
#include <string_view>

namespace palvero::tailnet {

// The longest device name, in bytes.
inline constexpr size_t maxHostname = 63;
// The longest stored prefix of gateway device names: room for "-" and a five-digit port.
inline constexpr size_t maxHostnamePrefix = maxHostname - 6;

// The machine part of device names: lower case, only what stands before the first ".", every
// run of other characters than a-z and 0-9 one "-", no "-" at either end.
std::string NormalizeMachine(std::string_view host);
// A configured prefix of gateway device names in the same alphabet ("." is not kept apart),
// cut to maxHostnamePrefix bytes, so that the name with its port stays within maxHostname.
std::string NormalizeHostnamePrefix(std::string_view prefix);

// "palvero-" and the normalised machine.
std::string ServerHostname(std::string_view machine);
// A gateway's device name: the prefix and "-port" when a prefix is set, otherwise
// "palvero-client-", the normalised machine and "-port".
std::string ClientHostname(std::string_view prefix, std::string_view machine, int port);
// prefix + middle + suffix within maxHostname bytes: only the middle is cut (and loses a "-"
// it then ends with).
std::string fit(std::string_view prefix, std::string_view middle, std::string_view suffix);
// NormalizeMachine of this computer's host name; empty when it cannot be read.
std::string MachineName();

}  // namespace palvero::tailnet
