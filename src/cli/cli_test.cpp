#include "cli/cli.h"

#include <map>

#include "base/quote.h"
#include "gtest/gtest.h"

namespace palvero::cli {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

TEST(ParseLoggingOptionsTest, Cases) {
  struct Case {
    const char* name;
    Env env;
    Args args;
    // The expected result, or the error text when err is set.
    int level;
    const char* level_name;
    bool file_enabled;
    const char* file_path;
    const char* color;
    Args rest;
    const char* err = nullptr;
  } cases[] = {
      {"defaults", {}, {}, 3, "info", true, "", "auto", {}},
      {"debug alias", {}, {"--debug"}, 4, "debug", true, "", "auto", {}},
      {"short trace, command follows",
       {},
       {"-t", "status"},
       5,
       "trace",
       true,
       "",
       "auto",
       {"status"}},
      {"options after the command belong to it",
       {},
       {"status", "--debug"},
       3,
       "info",
       true,
       "",
       "auto",
       {"status", "--debug"}},
      {"unknown option ends the options",
       {},
       {"-x", "--debug"},
       3,
       "info",
       true,
       "",
       "auto",
       {"-x", "--debug"}},
      {"level value lower-cased",
       {},
       {"--log-level", "WARN", "mcp"},
       2,
       "warn",
       true,
       "",
       "auto",
       {"mcp"}},
      {"level name not trimmed",
       {},
       {"--log-level", " Debug "},
       4,
       " debug ",
       true,
       "",
       "auto",
       {}},
      {"level with equals", {}, {"--log-level=Error"}, 1, "error", true, "", "auto", {}},
      {"empty level with equals", {}, {"--log-level="}, 3, "", true, "", "auto", {}},
      {"later option wins",
       {},
       {"--debug", "--log-level", "warning", "-t"},
       5,
       "trace",
       true,
       "",
       "auto",
       {}},
      {"level value taken whatever it is",
       {},
       {"--log-level", "--debug"},
       0,
       "",
       true,
       "",
       "",
       {},
       "unknown log level \"--debug\""},
      {"level without value",
       {},
       {"--log-level"},
       0,
       "",
       true,
       "",
       "",
       {},
       "--log-level requires a value"},
      {"unknown level",
       {},
       {"--log-level", "loud"},
       0,
       "",
       true,
       "",
       "",
       {},
       "unknown log level \"loud\""},
      {"file without path",
       {},
       {"--log-file"},
       0,
       "",
       true,
       "",
       "",
       {},
       "--log-file requires a path"},
      {"file switches file logging on",
       {},
       {"--no-file-log", "--log-file", "/x.log", "mcp"},
       3,
       "info",
       true,
       "/x.log",
       "auto",
       {"mcp"}},
      {"no file log after file",
       {},
       {"--log-file=/x.log", "--no-file-log"},
       3,
       "info",
       false,
       "/x.log",
       "auto",
       {}},
      {"empty file with equals", {}, {"--log-file=", "mcp"}, 3, "info", true, "", "auto", {"mcp"}},
      {"colour last wins", {}, {"--color", "--no-color"}, 3, "info", true, "", "never", {}},
      {"colour forced", {}, {"--no-color", "--color"}, 3, "info", true, "", "always", {}},
      {"env level trimmed",
       {{"PALVERO_LOG_LEVEL", " debug\n"}},
       {},
       4,
       "debug",
       true,
       "",
       "auto",
       {}},
      {"blank env level", {{"PALVERO_LOG_LEVEL", "  "}}, {}, 3, "info", true, "", "auto", {}},
      {"bad env level overridden",
       {{"PALVERO_LOG_LEVEL", "bogus"}},
       {"--debug", "version"},
       4,
       "debug",
       true,
       "",
       "auto",
       {"version"}},
      {"bad env level",
       {{"PALVERO_LOG_LEVEL", "bogus"}},
       {"version"},
       0,
       "",
       true,
       "",
       "",
       {},
       "unknown log level \"bogus\""},
      {"file log 0", {{"PALVERO_FILE_LOG", "0"}}, {}, 3, "info", false, "", "auto", {}},
      {"file log false is on",
       {{"PALVERO_FILE_LOG", "false"}},
       {},
       3,
       "info",
       true,
       "",
       "auto",
       {}},
      {"env file trimmed",
       {{"PALVERO_LOG_FILE", " /l.log "}},
       {},
       3,
       "info",
       true,
       "/l.log",
       "auto",
       {}},
      {"env file with file logging off",
       {{"PALVERO_LOG_FILE", "/l.log"}},
       {"--no-file-log"},
       3,
       "info",
       false,
       "/l.log",
       "auto",
       {}},
      {"option file over env off",
       {{"PALVERO_FILE_LOG", "0"}},
       {"--log-file=/p.log"},
       3,
       "info",
       true,
       "/p.log",
       "auto",
       {}},
  };
  for (const auto& c : cases) {
    auto env = [&c](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = ParseLoggingOptions(c.args, env);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->options.level, c.level) << c.name;
    EXPECT_EQ(got->options.level_name, c.level_name) << c.name;
    EXPECT_EQ(got->options.file_enabled, c.file_enabled) << c.name;
    EXPECT_EQ(got->options.file_path, c.file_path) << c.name;
    EXPECT_EQ(got->options.color_mode, c.color) << c.name;
    EXPECT_EQ(got->rest, c.rest) << c.name;
  }
}

TEST(ClientLogNameTest, ByCommandWord) {
  struct Case {
    Args rest;
    const char* want;
  } cases[] = {
      {{"mcp"}, "gateway-p812.log"},
      {{"watch", "--session", "s"}, "watch-p812.log"},
      {{"hook"}, "unassigned.unknown.log"},
      {{"hook", "claude"}, "unassigned.unknown.log"},
      {{"status"}, "cli.log"},
      {{"MCP"}, "cli.log"},
      {{}, "cli.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientLogName(c.rest, 812), c.want);
}

TEST(MaskInvitesTest, InvitationsShowNothing) {
  Args in = {"accept", "palvero-invite:v1.abc.tskey-SECRET",
             "--app",  "x palvero-invite:y",
             "--name", "palvero-invit"};
  Args want = {"accept", "<invite redacted>", "--app", "<invite redacted>",
               "--name", "palvero-invit"};
  EXPECT_EQ(MaskInvites(in), want);
}

TEST(RunCommandTest, ExitCodes) {
  int calls = 0;
  Args seen;
  CommandFunc ok = [&](std::stop_token stop, const Args& args) -> base::Result<> {
    ++calls;
    seen = args;
    EXPECT_FALSE(stop.stop_possible()) << "a background token that never stops";
    return base::Ok();
  };
  EXPECT_EQ(RunCommand(ok, {"a", "b"}), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (Args{"a", "b"}));
  EXPECT_EQ(RunCommand(Unavailable("install"), {}), 1);
  EXPECT_EQ(RunCommand(nullptr, {}), 1);
  CommandFunc held = [](std::stop_token, const Args&) -> base::Result<> {
    return command::WithExitCode(base::Errorf("start: %w", base::Error("held elsewhere")), 3);
  };
  EXPECT_EQ(RunCommand(held, {}), 3);
}

TEST(UnavailableTest, NamesTheCommand) {
  auto r = Unavailable("install")(std::stop_token(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install: not available in this build");
  Commands all = UnavailableCommands();
  for (const CommandFunc* f :
       {&all.run_mcp, &all.run_update, &all.run_hook, &all.run_watch, &all.run_install,
        &all.run_uninstall, &all.run_invite, &all.run_status, &all.run_doctor, &all.run_tailnet,
        &all.run_workspace, &all.run_server}) {
    ASSERT_TRUE(*f);
    EXPECT_FALSE((*f)(std::stop_token(), {}));
  }
  EXPECT_EQ(all.skill_text(), "");
}

}  // namespace
}  // namespace palvero::cli
