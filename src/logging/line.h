#pragma once

// The text of one record line and its colours, the same for the console, the process's log
// file and the per-agent files:
//   15:04:05 INFO <folder/file.cpp:129> component: message pid=812 key=value

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logging.h"

namespace palvero::logging {

enum class ColorProfile { kNone, kBasic, kAnsi256 };

using Field = std::pair<std::string, std::string>;

struct Line {
  std::string_view time;
  Level severity = LevelInfo;
  std::string_view caller;  // "folder/file.cpp:129"; empty leaves the part out
  std::string_view component;
  std::string_view message;
  std::span<const Field> fields;  // written in order, "pid" first
};

// The finished line, ending with a line break; empty parts are left out with their space.
std::string FormatLine(const Line& line, ColorProfile color);

// The last two elements of a source path and the line: "folder/file.cpp:129".
std::string CallerText(std::string_view file, unsigned line);

// Whether a logger colours its lines, from the environment and its output: "NO_COLOR" set
// and non-empty turns colour off; so does "CLICOLOR" "0" unless "CLICOLOR_FORCE" is set and
// not "0". A terminal (with "TERM" set and not "dumb") is coloured unless "CI" is set; any
// other output only when "CLICOLOR_FORCE" forces it, with the basic colours.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
ColorProfile DecideColor(const EnvLookup& env, bool is_terminal);

}  // namespace palvero::logging
