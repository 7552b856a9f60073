#include "base/flags.h"

#include <gtest/gtest.h>

namespace palvero::base {
namespace {

using Words = std::vector<std::string>;
using std::chrono::seconds;

// A set with one option of each kind, as the commands define them.
struct Options {
  std::string server;
  bool verbose = false;
  int64_t n = 0;
  base::Duration wait{};
  Words apps;
  FlagSet set{"test"};

  Options() {
    set.String("server", &server, "", "server URL");
    set.Bool("v", &verbose, false, "verbose");
    set.Int("n", &n, 3, "count");
    set.Duration("wait", &wait, seconds(30), "how long to wait");
    set.Func("app", "application (repeatable)", [this](std::string_view v) -> Result<> {
      if (v == "bad") return Error("unknown application");
      apps.emplace_back(v);
      return Ok();
    });
  }
};

TEST(Flags, Parses) {
  struct Case {
    Words args;
    std::string server;
    bool verbose;
    int64_t n;
    base::Duration wait;
    Words apps, rest;
  } cases[] = {
      {{}, "", false, 3, seconds(30), {}, {}},
      {{"-server", "http://a"}, "http://a", false, 3, seconds(30), {}, {}},
      {{"--server=http://b", "--v"}, "http://b", true, 3, seconds(30), {}, {}},
      {{"--server", "-v"}, "-v", false, 3, seconds(30), {}, {}},  // a value may start with "-"
      {{"-server="}, "", false, 3, seconds(30), {}, {}},
      {{"-v=false", "-n", "7"}, "", false, 7, seconds(30), {}, {}},
      {{"-v=1"}, "", true, 3, seconds(30), {}, {}},
      {{"-v=T"}, "", true, 3, seconds(30), {}, {}},
      {{"-v=False"}, "", false, 3, seconds(30), {}, {}},
      // A switch does not take the next word.
      {{"-v", "false"}, "", true, 3, seconds(30), {}, {"false"}},
      {{"--n=0x1F"}, "", false, 31, seconds(30), {}, {}},
      {{"-n=010"}, "", false, 8, seconds(30), {}, {}},
      {{"-n=-0b101"}, "", false, -5, seconds(30), {}, {}},
      {{"-n=1_000"}, "", false, 1000, seconds(30), {}, {}},
      {{"-n", "-9223372036854775808"}, "", false, INT64_MIN, seconds(30), {}, {}},
      {{"-wait", "1m30s"}, "", false, 3, seconds(90), {}, {}},
      {{"--app", "cursor", "-app=grok"}, "", false, 3, seconds(30), {"cursor", "grok"}, {}},
      // Parsing stops at the first non-option word, at "-" and after "--".
      {{"-v", "run", "-n", "5"}, "", true, 3, seconds(30), {}, {"run", "-n", "5"}},
      {{"-", "-v"}, "", false, 3, seconds(30), {}, {"-", "-v"}},
      {{"--", "-v"}, "", false, 3, seconds(30), {}, {"-v"}},
      {{"-v", "--", "--", "x"}, "", true, 3, seconds(30), {}, {"--", "x"}},
      {{"", "-v"}, "", false, 3, seconds(30), {}, {"", "-v"}},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = o.set.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.args) << ": " << r.error().message();
    EXPECT_EQ(o.server, c.server) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.verbose, c.verbose) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.n, c.n) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.wait, c.wait) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.apps, c.apps) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.set.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, Errors) {
  struct Case {
    Words args;
    std::string_view error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"--Server=a"}, "flag provided but not defined: -Server"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-wait=3d"}, "invalid value \"3d\" for flag -wait: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"--v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"--app=bad"}, "invalid value \"bad\" for flag -app: unknown application"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = o.set.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(Is(r.error(), kErrHelp));
  }
}

TEST(Flags, Help) {
  for (Words args :
       {Words{"-h"}, Words{"--h"}, Words{"-help"}, Words{"--help"}, Words{"-v", "--help", "-x"}}) {
    Options o;
    auto r = o.set.Parse(args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(args);
    EXPECT_TRUE(Is(r.error(), kErrHelp));
    EXPECT_EQ(r.error().message(), "flag: help requested");
  }
  // A defined "help" is an ordinary option.
  FlagSet set("x");
  bool help = false;
  set.Bool("help", &help, false, "show help");
  ASSERT_TRUE(set.Parse({"--help"}).has_value());
  EXPECT_TRUE(help);
}

TEST(Flags, Seen) {
  Options o;
  ASSERT_TRUE(o.set.Parse({"--server=", "-n", "3"}).has_value());
  EXPECT_TRUE(o.set.Seen("server"));  // given, even with an empty value
  EXPECT_TRUE(o.set.Seen("n"));       // given, even with its default value
  EXPECT_FALSE(o.set.Seen("v"));
  EXPECT_FALSE(o.set.Seen("wait"));
  EXPECT_EQ(o.set.name(), "test");
}

TEST(Flags, Defaults) {
  FlagSet set("server");
  std::string listen, data_dir, named;
  bool tailnet = false, quiet = true;
  int64_t retries = 0, port = 0;
  base::Duration grace{};
  set.String("listen", &listen, "",
             "plain listen address (default 0.0.0.0:7070, or 127.0.0.1:7070 with --tailnet; "
             "\"none\" disables it)");
  set.String("data-dir", &data_dir, "data", "canonical Markdown data directory");
  set.String("name", &named, "", "two\nlines");
  set.Bool("tailnet", &tailnet, false, "join a tailnet");
  set.Bool("q", &quiet, true, "quiet");
  set.Int("retries", &retries, 0, "retries");
  set.Int("port", &port, 7070, "port");
  set.Duration("grace", &grace, seconds(5), "grace period");
  set.Func("app", "application", [](std::string_view) { return Ok(); });
  EXPECT_EQ(set.Defaults(),
            "  -app value\n"
            "    \tapplication\n"
            "  -data-dir string\n"
            "    \tcanonical Markdown data directory (default \"data\")\n"
            "  -grace duration\n"
            "    \tgrace period (default 5s)\n"
            "  -listen string\n"
            "    \tplain listen address (default 0.0.0.0:7070, or 127.0.0.1:7070 with "
            "--tailnet; \"none\" disables it)\n"
            "  -name string\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -port int\n"
            "    \tport (default 7070)\n"
            "  -q\tquiet (default true)\n"
            "  -retries int\n"
            "    \tretries\n"
            "  -tailnet\n"
            "    \tjoin a tailnet\n");
}

}  // namespace
}  // namespace palvero::base
