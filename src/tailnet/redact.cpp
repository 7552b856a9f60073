/*
 * Copies the text from left to right in one pass, putting the mask where a key stood.
 */
#include "tailnet/redact.h"

namespace palvero::tailnet {

namespace {

constexpr std::string_view kKeyPrefix = "tskey-";

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string RedactAuthKeys(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t found = text.find(kKeyPrefix, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(kRedactedKey);
    // The prefix alone is enough to be masked; "key tskey-a1: bad" becomes "key tskey-[redacted]:
    // bad", as the colon ends the key.
    at = found + kKeyPrefix.size();
    while (at < text.size() && KeyChar(text[at])) ++at;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace palvero::tailnet
