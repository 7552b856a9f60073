/*
 * Converts between raw bytes and quoted literals with backslash escapes. Quote keeps printable
 * characters and escapes the rest, writing each invalid UTF-8 byte as \x so that its value is not
 * lost. Unquote reads that form back and also takes octal escapes and backquoted text; it reports
 * malformed input by returning false.
 */
#include "base/quote.h"

#include "base/encoding.h"
#include "base/utf8.h"

namespace palvero::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first: for 0x2028 with four digits the shifts are 12, 8, 4 and 0,
// giving 2028 with its leading zeros kept when there are any.
void AppendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (d.size == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

// Clears out first, so s must not be a view into it. After a false result out may hold the part
// decoded so far.
bool Unquote(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() < 2) return false;
  // Backquoted text has no escapes: a backslash stands for itself, carriage returns are dropped
  // and line breaks are kept.
  if (s.front() == '`') {
    if (s.back() != '`') return false;
    std::string_view body = s.substr(1, s.size() - 2);
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return true;
  }
  if (s.front() != '"' || s.back() != '"') return false;
  std::string_view b = s.substr(1, s.size() - 2);
  size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it had really escaped the closing quote, as in "a\".
    if (++i >= b.size()) return false;
    char e = b[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > b.size()) return false;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = HexDigitValue(b[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (!ValidRune(v)) return false;
          AppendRune(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape has exactly three digits, of which e is the first.
          if (i + 2 > b.size()) return false;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char o = b[i + k];
            if (o < '0' || o > '7') return false;
            v = v * 8 + static_cast<uint32_t>(o - '0');
          }
          // Three digits reach \777, which is 511, but a byte ends at \377.
          if (v > 255) return false;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace palvero::base
