#pragma once

// Auth keys never reach a log line or a stored error: every key in a text is masked.

#include <string>
#include <string_view>

namespace palvero::tailnet {

// What a masked key reads as.
inline constexpr std::string_view kRedactedKey = "tskey-[redacted]";

// The text with every auth key ("tskey-" and the letters, digits, "-" and "_" after it)
// replaced by kRedactedKey.
std::string RedactAuthKeys(std::string_view text);

}  // namespace palvero::tailnet
