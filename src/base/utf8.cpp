#include "base/utf8.h"

#include <unicode/uchar.h>

namespace palvero::base {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n = s.size() - pos;
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (c0 == 0xE0 && b(1) < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && b(1) > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && b(1) < 0x90) return {kRuneError, 1};  // overlong
    if (c0 == 0xF4 && b(1) > 0x8F) return {kRuneError, 1};  // beyond U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return {kRuneError, 0};
  size_t start = end - 1;
  // A code point is at most four bytes; walk back over continuation bytes.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune r = DecodeRune(s, start);
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      if (!in_bad) out += replacement;
      in_bad = true;
    } else {
      out.append(s.substr(i, r.size));
      in_bad = false;
    }
    i += r.size;
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;  // the rest of ASCII, without a look at the tables
  if (!ValidRune(r)) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      if (r < 0x100) return false;
      return u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune r = DecodeRune(s, start);
    if (!IsSpace(r.rune) || (r.rune == kRuneError)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    DecodedRune r = DecodeLastRune(s, end);
    if (!IsSpace(r.rune) || r.rune == kRuneError) break;
    end -= r.size;
  }
  return s.substr(start, end - start);
}

std::string ToLowerSimple(std::string_view s, InvalidBytes invalid) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1 && invalid == InvalidBytes::kKeep) {
      out += s[i];
    } else if (d.rune < 0x80) {
      out += static_cast<char>(d.rune >= 'A' && d.rune <= 'Z' ? d.rune + ('a' - 'A') : d.rune);
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

}  // namespace palvero::base
