#pragma once

#include <string>
#include <string_view>

namespace palvero::base {

// The double-quoted form of s used by the %q verb: printable code points as they are,
// `"` and `\` escaped, \a \b \f \n \r \t \v for those controls, other bytes below 0x20,
// 0x7F and invalid bytes as \xNN, other non-printable code points as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Reads a double-quoted text in that form (also accepting \NNN octal and back-quoted raw
// text); returns false on malformed input, an escaped single quote included (it belongs to
// quoted characters, not texts).
bool Unquote(std::string_view s, std::string& out);

}  // namespace palvero::base
