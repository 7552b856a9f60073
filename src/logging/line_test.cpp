#include "logging/line.h"

#include <map>

#include "gtest/gtest.h"

namespace palvero::logging {
namespace {

TEST(FormatLineTest, PlainParts) {
  const std::vector<Field> pid = {{"pid", "812"}};
  const std::vector<Field> pairs = {
      {"pid", "7"}, {"conv", "c1"}, {"note", "two words"}, {"empty", ""}, {"eq", "a=b"}};
  struct Case {
    const char* name;
    Line line;
    const char* want;
  } cases[] = {
      {"all parts",
       {"14:03:07", LevelInfo, "folder/file.cpp:129", "mcp", "process started", pid},
       "14:03:07 INFO <folder/file.cpp:129> mcp: process started pid=812\n"},
      {"no caller", {"14:03:07", LevelWarn, "", "mcp", "m", pid}, "14:03:07 WARN mcp: m pid=812\n"},
      {"no component",
       {"14:03:07", LevelError, "a/b.cpp:1", "", "m", pid},
       "14:03:07 ERRO <a/b.cpp:1> m pid=812\n"},
      {"no message", {"14:03:07", LevelDebug, "", "c", "", pid}, "14:03:07 DEBU c: pid=812\n"},
      {"fields in order, unusual values quoted",
       {"00:00:00", LevelInfo, "", "", "msg", pairs},
       "00:00:00 INFO msg pid=7 conv=c1 note=\"two words\" empty=\"\" eq=\"a=b\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.line, ColorProfile::kNone), c.want) << c.name;
  }
}

TEST(FormatLineTest, Colours) {
  const std::vector<Field> f = {{"pid", "1"}};
  Line line{"14:03:07", LevelInfo, "a/b.cpp:2", "mcp", "hello", f};
  EXPECT_EQ(FormatLine(line, ColorProfile::kAnsi256),
            "14:03:07 \x1b[1;38;5;86mINFO\x1b[0m \x1b[2m<a/b.cpp:2>\x1b[0m "
            "\x1b[1;2mmcp:\x1b[0m hello \x1b[2mpid=\x1b[0m1\n");
  EXPECT_EQ(FormatLine(line, ColorProfile::kBasic),
            "14:03:07 \x1b[1;36mINFO\x1b[0m \x1b[2m<a/b.cpp:2>\x1b[0m "
            "\x1b[1;2mmcp:\x1b[0m hello \x1b[2mpid=\x1b[0m1\n");
  struct Case {
    Level s;
    const char* tag;
  } tags[] = {{LevelDebug, "\x1b[1;38;5;63mDEBU"},
              {LevelInfo, "\x1b[1;38;5;86mINFO"},
              {LevelWarn, "\x1b[1;38;5;192mWARN"},
              {LevelError, "\x1b[1;38;5;204mERRO"}};
  for (const auto& c : tags) {
    Line l{"", c.s, "", "", "", {}};
    EXPECT_EQ(FormatLine(l, ColorProfile::kAnsi256), std::string(c.tag) + "\x1b[0m\n");
  }
}

TEST(CallerTextTest, LastTwoElements) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/main/src/cli/cli.cpp", "cli/cli.cpp:9"},
      {"src/cli/cli.cpp", "cli/cli.cpp:9"},
      {"cli/cli.cpp", "cli/cli.cpp:9"},
      {"cli.cpp", "cli.cpp:9"},
      {"/cli.cpp", "/cli.cpp:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerText(c.file, 9), c.want) << c.file;
}

TEST(DecideColorTest, EnvironmentAndOutput) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    bool terminal;
    ColorProfile want;
  } cases[] = {
      {"256-colour terminal", {{"TERM", "xterm-256color"}}, true, ColorProfile::kAnsi256},
      {"truecolor terminal",
       {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}},
       true,
       ColorProfile::kAnsi256},
      {"plain terminal", {{"TERM", "xterm"}}, true, ColorProfile::kBasic},
      {"dumb terminal", {{"TERM", "dumb"}}, true, ColorProfile::kNone},
      {"no TERM", {}, true, ColorProfile::kNone},
      {"pipe", {{"TERM", "xterm-256color"}}, false, ColorProfile::kNone},
      {"NO_COLOR", {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, ColorProfile::kNone},
      {"empty NO_COLOR",
       {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}},
       true,
       ColorProfile::kAnsi256},
      {"NO_COLOR beats force",
       {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}},
       false,
       ColorProfile::kNone},
      {"CLICOLOR 0", {{"TERM", "xterm-256color"}, {"CLICOLOR", "0"}}, true, ColorProfile::kNone},
      {"CLICOLOR 0, force 0",
       {{"TERM", "xterm"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}},
       true,
       ColorProfile::kNone},
      {"CLICOLOR 0, forced",
       {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}},
       false,
       ColorProfile::kBasic},
      {"CI terminal", {{"TERM", "xterm-256color"}, {"CI", ""}}, true, ColorProfile::kNone},
      {"CI terminal forced",
       {{"TERM", "xterm-256color"}, {"CI", "1"}, {"CLICOLOR_FORCE", "1"}},
       true,
       ColorProfile::kAnsi256},
      {"forced file", {{"CLICOLOR_FORCE", "yes"}}, false, ColorProfile::kBasic},
      {"force 0 file", {{"CLICOLOR_FORCE", "0"}}, false, ColorProfile::kNone},
  };
  for (const auto& c : cases) {
    auto env = [&c](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DecideColor(env, c.terminal), c.want) << c.name;
  }
}

}  // namespace
}  // namespace palvero::logging
