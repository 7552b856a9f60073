/*
 * Formats where a request came from for display, and normalises a kind and value pair. The
 * formatter compares kinds exactly, so " ip " gets no via text unless cleanVia has trimmed it
 * first.
 */
#include "store/via.h"

#include "base/utf8.h"

namespace palvero::store {

std::string hostWithVia(std::string_view host, std::string_view kind, std::string_view value) {
  std::string via;
  if (kind == kViaIP) {
    via = "via " + std::string(value);
  } else if (kind == kViaLocal) {
    via = "via local";
  } else if (kind == kViaTailnet) {
    via = value.empty() ? "via tailnet" : "via tailnet " + std::string(value);
  }
  // An unknown kind leaves via empty, which gives the bare host, or an empty string without one.
  if (host.empty()) return via;
  if (via.empty()) return std::string(host);
  return std::string(host) + " (" + via + ")";
}

std::pair<std::string, std::string> cleanVia(std::string_view kind, std::string_view value) {
  std::string_view k = base::TrimSpace(kind);
  if (k != kViaIP && k != kViaLocal && k != kViaTailnet) return {};
  return {std::string(k), std::string(base::TrimSpace(value))};
}

}  // namespace palvero::store
