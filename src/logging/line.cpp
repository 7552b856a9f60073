#include "logging/line.h"

#include "base/quote.h"

namespace palvero::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kBoldFaint = "\x1b[1;2m";

struct LevelStyle {
  std::string_view tag;
  std::string_view ansi256;  // bold, from the 256-colour palette
  std::string_view basic;    // bold, the nearest of the eight basic colours
};

const LevelStyle& StyleOf(Level s) {
  static const LevelStyle kDebug{"DEBU", "\x1b[1;38;5;63m", "\x1b[1;34m"};
  static const LevelStyle kInfo{"INFO", "\x1b[1;38;5;86m", "\x1b[1;36m"};
  static const LevelStyle kWarn{"WARN", "\x1b[1;38;5;192m", "\x1b[1;33m"};
  static const LevelStyle kError{"ERRO", "\x1b[1;38;5;204m", "\x1b[1;31m"};
  switch (s) {
    case LevelDebug:
      return kDebug;
    case LevelWarn:
      return kWarn;
    case LevelError:
      return kError;
    default:
      return kInfo;
  }
}

// Values that would not read back as one word are quoted.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendStyled(std::string& out, std::string_view style, std::string_view text, bool color) {
  if (color) out += style;
  out += text;
  if (color) out += kReset;
}

}  // namespace

std::string FormatLine(const Line& line, ColorProfile color) {
  const bool on = color != ColorProfile::kNone;
  std::string out;
  out.reserve(64 + line.message.size());
  auto space = [&out] {
    if (!out.empty()) out += ' ';
  };
  if (!line.time.empty()) out += line.time;
  const LevelStyle& level = StyleOf(line.severity);
  space();
  AppendStyled(out, color == ColorProfile::kAnsi256 ? level.ansi256 : level.basic, level.tag, on);
  if (!line.caller.empty()) {
    space();
    std::string caller = "<" + std::string(line.caller) + ">";
    AppendStyled(out, kFaint, caller, on);
  }
  if (!line.component.empty()) {
    space();
    AppendStyled(out, kBoldFaint, std::string(line.component) + ":", on);
  }
  if (!line.message.empty()) {
    space();
    out += line.message;
  }
  for (const auto& [key, value] : line.fields) {
    space();
    AppendStyled(out, kFaint, key + "=", on);
    if (NeedsQuote(value)) {
      out += base::Quote(value);
    } else {
      out += value;
    }
  }
  out += '\n';
  return out;
}

std::string CallerText(std::string_view file, unsigned line) {
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t before = file.rfind('/', last - 1);
    file.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  return std::string(file) + ":" + std::to_string(line);
}

ColorProfile DecideColor(const EnvLookup& env, bool is_terminal) {
  auto get = [&env](const char* name) { return env(name).value_or(""); };
  if (!get("NO_COLOR").empty()) return ColorProfile::kNone;
  const std::string force = get("CLICOLOR_FORCE");
  const bool forced = !force.empty() && force != "0";
  if (get("CLICOLOR") == "0" && !forced) return ColorProfile::kNone;
  const std::string term = get("TERM");
  const bool colour_terminal = is_terminal && !term.empty() && term != "dumb";
  if (colour_terminal && (forced || !env("CI").has_value())) {
    const std::string colorterm = get("COLORTERM");
    if (term.find("256color") != std::string::npos || colorterm == "truecolor" ||
        colorterm == "24bit") {
      return ColorProfile::kAnsi256;
    }
    return ColorProfile::kBasic;
  }
  return forced ? ColorProfile::kBasic : ColorProfile::kNone;
}

}  // namespace palvero::logging
