#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/quote.h"
#include "base/utf8.h"

namespace palvero::base {

FmtArg& FmtArg::operator=(const FmtArg& o) {
  if (this == &o) return *this;
  kind_ = o.kind_;
  b_ = o.b_;
  i_ = o.i_;
  u_ = o.u_;
  f_ = o.f_;
  owned_ = o.owned_;
  err_ = o.err_;
  list_ = o.list_;
  s_ = o.owned_.empty() ? o.s_ : std::string_view(owned_);
  return *this;
}

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kStrings:
      return "[]string";
  }
  return "?";
}

// Pads `s` to the verb's width, counted in code points.
void Pad(std::string& out, std::string_view s, const Spec& spec, bool numeric = false) {
  size_t n = RuneCount(s);
  if (spec.width < 0 || n >= static_cast<size_t>(spec.width)) {
    out += s;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, sign);
    out.append(fill, '0');
    out += s.substr(sign);
  } else {
    out.append(fill, spec.zero && !numeric ? '0' : ' ');
    out += s;
  }
}

std::string IntText(int64_t v, bool is_unsigned, uint64_t uv, int base, bool upper,
                    const Spec& spec) {
  bool neg = !is_unsigned && v < 0;
  uint64_t mag = is_unsigned ? uv : (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (spec.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (spec.sharp && base == 8 && digits[0] != '0') prefix = "0";
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return sign + prefix + digits;
}

// Shortest round-trip digits and the decimal exponent of v (v = 0.d1d2... * 10^(exp+1)).
void ShortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string FloatText(double v, char verb, const Spec& spec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::string sign = std::signbit(v) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  double a = std::fabs(v);
  if ((verb == 'g' || verb == 'v') && spec.precision < 0) {
    std::string digits;
    int exp = 0;
    if (a == 0) {
      return sign + "0";
    }
    ShortestDigits(a, digits, exp);
    // Shortest form: exponent notation outside 1e-4 <= |v| < 1e6, as %g decides.
    if (exp < -4 || exp >= 6) {
      std::string m = digits.substr(0, 1);
      if (digits.size() > 1) m += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      return sign + m + eb;
    }
    std::string out;
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
            digits.substr(static_cast<size_t>(exp) + 1);
    }
    return sign + out;
  }
  int prec = spec.precision < 0 ? 6 : spec.precision;
  char f = verb == 'v' ? 'g' : verb;
  std::snprintf(buf, sizeof buf, "%.*f", prec, a);
  if (f == 'e' || f == 'E') std::snprintf(buf, sizeof buf, f == 'e' ? "%.*e" : "%.*E", prec, a);
  if (f == 'g' || f == 'G') std::snprintf(buf, sizeof buf, f == 'g' ? "%.*g" : "%.*G", prec, a);
  return sign + buf;
}

std::string QuoteList(const std::vector<std::string>& list, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += quote ? Quote(list[i]) : list[i];
  }
  out += ']';
  return out;
}

std::string HexOf(std::string_view s, bool upper, bool space) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (space && i) out += ' ';
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

void BadVerb(std::string& out, char verb, const FmtArg& a);

// Formats one argument for one verb. Returns false when the verb does not apply.
bool FormatOne(std::string& out, char verb, const Spec& spec, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::kBool:
      if (verb != 'v' && verb != 't') return false;
      Pad(out, a.b() ? "true" : "false", spec);
      return true;
    case K::kInt:
    case K::kUint: {
      bool u = a.kind() == K::kUint;
      switch (verb) {
        case 'v':
        case 'd':
          Pad(out, IntText(a.i(), u, a.u(), 10, false, spec), spec, true);
          return true;
        case 'x':
        case 'X':
          Pad(out, IntText(a.i(), u, a.u(), 16, verb == 'X', spec), spec, true);
          return true;
        case 'o':
          Pad(out, IntText(a.i(), u, a.u(), 8, false, spec), spec, true);
          return true;
        case 'b':
          Pad(out, IntText(a.i(), u, a.u(), 2, false, spec), spec, true);
          return true;
        case 'c': {
          std::string s;
          AppendRune(s, static_cast<char32_t>(u ? a.u() : static_cast<uint64_t>(a.i())));
          Pad(out, s, spec);
          return true;
        }
        case 'q': {
          std::string s;
          AppendRune(s, static_cast<char32_t>(u ? a.u() : static_cast<uint64_t>(a.i())));
          std::string q = Quote(s);
          q.front() = '\'';
          q.back() = '\'';
          Pad(out, q, spec);
          return true;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX",
                        static_cast<unsigned long long>(u ? a.u() : static_cast<uint64_t>(a.i())));
          Pad(out, buf, spec);
          return true;
        }
        case 'f':
        case 'g':
        case 'e':
          return false;
        default:
          return false;
      }
    }
    case K::kFloat:
      if (verb != 'v' && verb != 'f' && verb != 'g' && verb != 'e' && verb != 'E' && verb != 'G' &&
          verb != 'F') {
        return false;
      }
      Pad(out, FloatText(a.f(), verb == 'F' ? 'f' : verb, spec), spec, true);
      return true;
    case K::kString:
    case K::kError: {
      if (verb == 'w' && a.kind() != K::kError) return false;
      std::string_view s = a.s();
      switch (verb) {
        case 'v':
        case 's':
        case 'w': {
          if (spec.precision >= 0) {
            // Precision cuts to that many code points.
            size_t pos = 0, n = 0;
            while (pos < s.size() && n < static_cast<size_t>(spec.precision)) {
              pos += DecodeRune(s, pos).size;
              ++n;
            }
            s = s.substr(0, pos);
          }
          Pad(out, s, spec);
          return true;
        }
        case 'q':
          Pad(out,
              spec.sharp && s.find('`') == std::string_view::npos && ValidUTF8(s)
                  ? "`" + std::string(s) + "`"
                  : Quote(s),
              spec);
          return true;
        case 'x':
        case 'X':
          Pad(out, HexOf(s, verb == 'X', spec.space), spec);
          return true;
        default:
          return false;
      }
    }
    case K::kStrings:
      if (verb == 'v' || verb == 's') {
        Pad(out, QuoteList(*a.list(), false), spec);
        return true;
      }
      if (verb == 'q') {
        Pad(out, QuoteList(*a.list(), true), spec);
        return true;
      }
      return false;
  }
  return false;
}

void AppendValue(std::string& out, const FmtArg& a) {
  Spec plain;
  FormatOne(out, 'v', plain, a);
}

void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(a);
  out += '=';
  AppendValue(out, a);
  out += ')';
}

std::string Format(std::string_view format, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (verb == 'w' && a.kind() == FmtArg::Kind::kError && wrapped && !*wrapped) {
      *wrapped = a.err();
    }
    if (!FormatOne(out, verb, spec, a)) BadVerb(out, verb, a);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string VFormat(std::string_view format, std::span<const FmtArg> args) {
  return Format(format, args, nullptr);
}

bool HasFormatVerb(std::string_view format) {
  static constexpr std::string_view kVerbs = "vsdtfgeopqxXbcUT+#";
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] == '%' && kVerbs.find(format[i + 1]) != std::string_view::npos) return true;
  }
  return false;
}

Error VErrorf(std::string_view format, std::span<const FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string text = Format(format, args, &wrapped);
  if (wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace palvero::base
