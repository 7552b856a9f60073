#include "base/flags.h"

#include "base/format.h"
#include "base/strings.h"

namespace palvero::base {
namespace {

constexpr std::string_view kErrNotDefined = "flag provided but not defined: -%s";
constexpr std::string_view kErrNeedsArgument = "flag needs an argument: -%s";
constexpr std::string_view kErrInvalidValue = "invalid value %q for flag -%s: %v";
constexpr std::string_view kErrInvalidBool = "invalid boolean value %q for -%s: %v";
constexpr std::string_view kErrBadSyntax = "bad flag syntax: %s";
constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

enum class NumberError { kNone, kSyntax, kRange };

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Underscores may only stand between digits, or right after a base prefix.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A whole number the way integer literals are written: an optional sign, then decimal, or
// hex after "0x", octal after "0o" or a bare leading "0", binary after "0b"; underscores may
// separate digits.
NumberError ParseIntLiteral(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  bool underscores = false;
  for (char ch : s) {
    const char c = Lower(ch);
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return NumberError::kSyntax;
    }
    if (d >= base) return NumberError::kSyntax;
    if (v > (UINT64_MAX - d) / base) return NumberError::kRange;
    v = v * base + d;
  }
  if (underscores && !UnderscoresOK(text)) return NumberError::kSyntax;
  if (negative ? v > kLimit : v >= kLimit) return NumberError::kRange;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return NumberError::kNone;
}

bool ParseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Flag f{.name = name, .usage = std::move(usage), .def_text = def, .type = "string"};
  f.set = [target](std::string_view v) -> Result<> {
    *target = std::string(v);
    return Ok();
  };
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag f{.name = name,
         .usage = std::move(usage),
         .def_text = def ? "true" : "false",
         .type = "",
         .is_bool = true};
  f.set = [target](std::string_view v) -> Result<> {
    bool b = false;
    if (!ParseBoolText(v, b)) return Error(std::string(kErrParse));
    *target = b;
    return Ok();
  };
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Flag f{.name = name, .usage = std::move(usage), .def_text = std::to_string(def), .type = "int"};
  f.set = [target](std::string_view v) -> Result<> {
    int64_t n = 0;
    switch (ParseIntLiteral(v, n)) {
      case NumberError::kSyntax:
        return Error(std::string(kErrParse));
      case NumberError::kRange:
        return Error(std::string(kErrRange));
      case NumberError::kNone:
        break;
    }
    *target = n;
    return Ok();
  };
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::Duration(std::string name, base::Duration* target, base::Duration def,
                       std::string usage) {
  *target = def;
  Flag f{
      .name = name, .usage = std::move(usage), .def_text = FormatDuration(def), .type = "duration"};
  f.set = [target](std::string_view v) -> Result<> {
    auto d = ParseDuration(v);
    if (!d) return Error(std::string(kErrParse));
    *target = *d;
    return Ok();
  };
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Result<>(std::string_view)> fn) {
  Flag f{.name = name, .usage = std::move(usage), .def_text = "", .type = "value"};
  f.set = std::move(fn);
  flags_.insert_or_assign(std::move(name), std::move(f));
}

Result<> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto finish = [&](size_t from) {
    args_.assign(args.begin() + static_cast<ptrdiff_t>(from), args.end());
  };
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;  // the first non-option word, or "-"
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(i);
      return Errorf(kErrBadSyntax, word);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish(i);
      if (name == "help" || name == "h") return kErrHelp;
      return Errorf(kErrNotDefined, name);
    }
    const Flag& flag = it->second;
    if (flag.is_bool) {
      // A switch never takes the next word: "-v false" is the switch and an argument.
      if (!has_value) value = "true";
      if (auto r = flag.set(value); !r) {
        finish(i);
        return Errorf(kErrInvalidBool, value, name, r.error());
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        ++i;
      }
      if (!has_value) {
        finish(i);
        return Errorf(kErrNeedsArgument, name);
      }
      if (auto r = flag.set(value); !r) {
        finish(i);
        return Errorf(kErrInvalidValue, value, name, r.error());
      }
    }
    seen_.insert_or_assign(std::string(name), true);
  }
  finish(i);
  return Ok();
}

bool FlagSet::Seen(std::string_view name) const {
  return seen_.find(name) != seen_.end();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.type.empty()) line += " " + flag.type;
    // A one-letter switch keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(flag.usage, "\n", "\n    \t");
    // Zero defaults (empty, false, 0, 0s) are not shown.
    const bool zero = flag.def_text.empty() || flag.def_text == "false" || flag.def_text == "0" ||
                      flag.def_text == "0s";
    const bool zero_for_type = flag.type == "string" ? flag.def_text.empty() : zero;
    if (!zero_for_type) {
      line += flag.type == "string" ? Sprintf(" (default %q)", flag.def_text)
                                    : Sprintf(" (default %v)", flag.def_text);
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace palvero::base
