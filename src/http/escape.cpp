/*
 * Converts between raw bytes and percent-encoded text, and makes text fit for a log line. The path
 * and query functions share one decoder and one encoder, and a flag selects how '+', spaces and
 * sub-delimiters are treated. LogSafe walks runes instead of bytes, so valid UTF-8 passes through
 * whole.
 */
#include "http/escape.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace palvero::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `plus` turns '+' into a space (query and form encoding).
base::Result<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that the two reads after it stay in range: for "%4" at the
      // end of the text, i + 2 equals the size and the escape fails.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Errorf("invalid URL escape %q", bad);
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The decoded byte is not looked at again, so
      // "%252F" becomes "%2F" and no more.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex. 0xE2
  // comes out as "%E2".
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      // A literal '+' in query mode falls through to "%2B", which keeps it distinct from a space
      // when decoded.
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      // Allowed as they are inside one path segment.
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false);
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, true);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true);
}

std::string PathEscape(std::string_view s) {
  return Escape(s, false);
}

std::string LogSafe(std::string_view s) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same rune but
    // takes three bytes and is kept.
    if (r.rune == base::kRuneError && r.size == 1 && c >= 0x80) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else if (r.rune == '\\') {
      out += "\\\\";
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7f) {
      // These runes are one byte long in UTF-8, so c holds the whole value: ESC, 0x1b, is written
      // as "\x1b".
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else if (r.rune >= 0x80 && r.rune <= 0x9f) {
      out += "\\u00";
      out += kHexDigits[r.rune >> 4];
      out += kHexDigits[r.rune & 15];
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace palvero::http
