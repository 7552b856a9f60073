#pragma once

// Hex and base64 of byte strings.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::base {

// The value of one hex digit of either case, or -1 for any other character.
int HexDigitValue(char c);
inline bool IsHexDigit(char c) {
  return HexDigitValue(c) >= 0;
}

// Lower-case hex of every byte.
std::string HexEncode(std::string_view bytes);
// Accepts either case; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view text);
// True when the text is exactly n hex digits of either case.
bool IsHex(std::string_view text, size_t n);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_") without padding; decoding refuses padding and other characters.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace palvero::base
