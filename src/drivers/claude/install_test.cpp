/*
 * Exercises install, uninstall and detection against real files in a temporary folder, and the
 * handler matching and path lookup on plain values. The fixture holds the folder and the two paths
 * inside it; tests seed the files, run an operation and compare the resulting JSON with
 * expectations built by the helpers at the top. Where exact bytes matter, as with number spelling,
 * backups or files that must stay unchanged, the raw text is compared instead. The last test goes
 * through the driver and sets a process-wide environment variable for a few calls.
 */
#include "drivers/claude/install.h"

#include <cstdlib>

#include "drivers/claude/driver.h"
#include "drivers/claude/texts.h"
#include "drivers/object_editor.h"
#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::drivers::claude {
namespace {

using nlohmann::json;
using testing::TempDir;

// Expected server entries name palvero-shim in this same folder, since the shim's path is derived
// from the client's.
constexpr char kClient[] = "/opt/palvero/bin/palvero-client";

// Mirrors what HookGroup writes: no matcher key when none is given, and the level words in front
// of "hook", "claude".
json SystemGroup(const char* matcher = nullptr, bool level = false) {
  json args = level ? json{"--log-level", "debug", "hook", "claude"} : json{"hook", "claude"};
  json g{{"hooks", json::array({{{"type", "command"}, {"command", kClient}, {"args", args}}})}};
  if (matcher) g["matcher"] = matcher;
  return g;
}

// Every managed event with its one system group, after the groups given.
json Managed(json hooks, bool level = false) {
  // The events are spelled out here instead of being read from kManagedEvents, so a change to that
  // table has to be repeated here before the tests pass.
  for (const char* event :
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PreCompact", "Stop"}) {
    const bool pre = std::string_view(event) == "PreToolUse";
    if (!hooks.contains(event)) hooks[event] = json::array();
    hooks[event].push_back(SystemGroup(pre ? "^mcp__palvero__" : nullptr, level));
  }
  return hooks;
}

// Throws on malformed text, which fails the test that called it.
json Parse(const std::string& text) {
  return json::parse(text);
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : files_{dir_ / "home/.claude/settings.json", dir_ / "home/.claude.json"} {}

  // Builds Prepared directly and so bypasses Prepare: the level is not checked or normalised, and
  // the client path is used as it stands.
  base::Result<InstallResult> Install(const std::string& level = "") {
    return InstallFiles(files_, Prepared{.client = kClient, .level = level});
  }
  std::string Settings() const { return TempDir::ReadPath(files_.settings); }
  std::string State() const { return TempDir::ReadPath(files_.state); }
  // Relies on Mode giving -1 for a path that is not there.
  bool Exists(const std::string& path) const { return TempDir::Mode(path) != -1; }

  // Must stay declared before files_: members are initialised in declaration order, and the paths
  // in files_ are built from this folder.
  TempDir dir_;
  Files files_;
};

// The user's handlers as a user wrote them, around handlers an earlier install left.
const char kUserSettings[] = R"({
  "model": "opus",
  "big": 123456789012345678901,
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "/u/guard"}]},
      {"matcher": "^mcp__palvero__", "hooks": [
        {"type": "command", "command": "/u/audit", "args": ["claude", "hook"]},
        {"type": "command", "command": "/old/palvero-client", "args": ["--log-level", "info", "hook", "claude"]}
      ]}
    ],
    "Stop": [
      {"hooks": [{"type": "command", "command": "/old/palvero-client", "args": ["hook", "claude"]}]},
      {"hooks": [{"type": "command", "command": "/u/notify"}]}
    ],
    "Notification": [],
    "SubagentStop": [{"hooks": []}, "odd", {"matcher": "x"}],
    "Custom": "not a list"
  }
}
)";

// What remains of kUserSettings once the old system handlers are out. The audit handler stays
// because its arguments are in the reverse order; the first Stop group goes because its only
// handler was a system one; the empty Notification list goes as an empty event. The already empty
// group, the "odd" string and the non-list Custom value survive.
json UserHooksKept() {
  return json::parse(R"({
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "/u/guard"}]},
      {"matcher": "^mcp__palvero__", "hooks": [
        {"type": "command", "command": "/u/audit", "args": ["claude", "hook"]}]}
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "/u/notify"}]}],
    "SubagentStop": [{"hooks": []}, "odd", {"matcher": "x"}],
    "Custom": "not a list"
  })");
}

// The spelling 1.50 shows whether number text survives an edit, and the old "palvero" entry has to
// be replaced while "docs" stays.
const char kUserState[] = R"({"numStartups": 1.50, "mcpServers": {"docs": {"command": "/u/docs"},
  "palvero": {"command": "/old/palvero-shim"}}, "projects": {}})";

TEST_F(InstallTest, WritesTheServerAndOneGroupPerEventKeepingTheUsers) {
  dir_.Write("home/.claude/settings.json", kUserSettings);
  dir_.Write("home/.claude.json", kUserState);
  auto result = Install();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Location, dir_ / "home/.claude");
  EXPECT_EQ(result->ProjectDir, "");
  EXPECT_EQ(result->Instructions, kInstallInstructions);

  json settings = Parse(Settings());
  EXPECT_EQ(settings["model"], "opus");
  // The number is larger than 64 bits can hold, so comparing parsed values could hide lost digits;
  // the raw text is searched instead.
  EXPECT_NE(Settings().find("\"big\": 123456789012345678901"), std::string::npos) << Settings();
  EXPECT_EQ(settings["hooks"], Managed(UserHooksKept()));
  // The groups go in the order of the events' table, after the user's.
  EXPECT_EQ(Settings().find("\"PreCompact\"") < Settings().find("\"PreToolUse\""), true);

  json state = Parse(State());
  EXPECT_EQ(state["mcpServers"]["docs"], json({{"command", "/u/docs"}}));
  EXPECT_EQ(state["mcpServers"]["palvero"], json({{"type", "stdio"},
                                                  {"command", "/opt/palvero/bin/palvero-shim"},
                                                  {"args", {"mcp"}},
                                                  {"env", {{"PALVERO_CLIENT", "claude"}}}}));
  EXPECT_NE(State().find("\"numStartups\": 1.50"), std::string::npos);
  // The backups must equal the seeded text byte for byte, old system handlers included.
  EXPECT_EQ(TempDir::ReadPath(files_.state + ".palvero-backup"), kUserState);
  EXPECT_EQ(TempDir::ReadPath(files_.settings + ".palvero-backup"), kUserSettings);
  EXPECT_EQ(TempDir::Mode(files_.settings), 0600);
  EXPECT_EQ(TempDir::Mode(files_.state), 0600);

  // Again, now with a level: still one system group per event, the user's unchanged.
  const std::string once = Settings();
  ASSERT_TRUE(Install());
  // Identical text, not just equal JSON: a repeated install with the same input must not add, drop
  // or reorder anything.
  EXPECT_EQ(Settings(), once);
  ASSERT_TRUE(Install("debug"));
  // The handlers without a level are still recognised and replaced, so each event keeps one system
  // group, now with the level.
  EXPECT_EQ(Parse(Settings())["hooks"], Managed(UserHooksKept(), /*level=*/true));
  EXPECT_EQ(Parse(State())["mcpServers"]["palvero"]["args"], json({"--log-level", "debug", "mcp"}));
}

TEST_F(InstallTest, AFreshHomeGetsBothFilesWithoutBackups) {
  ASSERT_TRUE(Install());
  // With no user content the settings hold the "hooks" key and nothing else.
  EXPECT_EQ(Parse(Settings()), json({{"hooks", Managed(json::object())}}));
  EXPECT_EQ(Parse(State())["mcpServers"].size(), 1u);
  // There was no earlier content to keep, so no backup may appear.
  EXPECT_FALSE(Exists(files_.settings + ".palvero-backup"));
  EXPECT_FALSE(Exists(files_.state + ".palvero-backup"));
  EXPECT_TRUE(InstalledFiles(files_));
}

TEST_F(InstallTest, RefusedFilesStopTheInstallWithNothingWritten) {
  struct Case {
    const char* name;
    std::string settings;  // empty: no file
    std::string state;
    std::string want;
  } cases[] = {
      {"hooks not an object", R"({"hooks": "run me"})", kUserState,
       "update " + files_.settings +
           ": settings.json hooks is not a JSON object; leaving it unchanged"},
      {"servers not an object", kUserSettings, R"({"mcpServers": [1]})",
       "update " + files_.state +
           ": .claude.json mcpServers is not a JSON object; leaving it "
           "unchanged"},
      {"settings not an object", "[]", kUserState,
       files_.settings + " is not a JSON object; leaving it unchanged"},
      {"state not an object", "", "null",
       files_.state + " is not a JSON object; leaving it unchanged"},
      {"state malformed", kUserSettings, "{\"mcpServers\": {",
       files_.state + " is not a JSON object; leaving "
                      "it unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's folder, so both files and their backups are removed before
    // each one; a leftover backup would fail the checks below.
    for (const auto& [path, content] :
         {std::pair{files_.settings, c.settings}, {files_.state, c.state}}) {
      (void)os::Remove(path);
      (void)os::Remove(path + ".palvero-backup");
      if (!content.empty()) TempDir::WritePath(path, content);
    }
    auto result = Install();
    ASSERT_FALSE(result);
    // Wrongly typed "hooks" or "mcpServers" values are reported with an "update" prefix, while a
    // file that is not an object at all yields the decoder's message as it stands.
    EXPECT_EQ(result.error().message(), c.want);
    EXPECT_EQ(Settings(), c.settings);
    EXPECT_EQ(State(), c.state);
    // An absent file and an empty one both read as "" here, so existence is checked separately.
    EXPECT_EQ(Exists(files_.settings), !c.settings.empty());
    EXPECT_FALSE(Exists(files_.settings + ".palvero-backup"));
    EXPECT_FALSE(Exists(files_.state + ".palvero-backup"));
  }
}

TEST_F(InstallTest, AFailedSettingsWriteRestoresTheStateFile) {
  struct Case {
    const char* name;
    std::string state;  // empty: no file
  } cases[] = {{"a state file the user had", kUserState}, {"no state file before", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)os::Remove(files_.state);
    (void)os::Remove(files_.state + ".palvero-backup");
    if (!c.state.empty()) dir_.Write("home/.claude.json", c.state);
    dir_.Write("home/.claude/settings.json", kUserSettings);
    // The settings file's backup cannot be written: a folder stands in its place.
    dir_.MakeDirs("home/.claude/settings.json.palvero-backup");
    // The state file is edited first and succeeds; the settings edit then fails on its backup,
    // which sends the install through Restore.
    auto result = Install();
    ASSERT_FALSE(result);
    // Only the start of the message is compared, as the rest comes from the failed backup and can
    // differ between systems.
    EXPECT_TRUE(result.error().message().starts_with("update " + files_.settings + ": back up " +
                                                     files_.settings + ": "))
        << result.error().message();
    EXPECT_EQ(Settings(), kUserSettings);
    // When there was no state file before, undoing the install means removing the one it created,
    // not leaving an empty one.
    EXPECT_EQ(Exists(files_.state), !c.state.empty());
    EXPECT_EQ(State(), c.state);
  }
}

TEST_F(InstallTest, UninstallLeavesWhatTheUserHad) {
  const std::string user_settings =
      R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/u/notify"}]}]}})";
  dir_.Write("home/.claude/settings.json", user_settings);
  dir_.Write("home/.claude.json", R"({"mcpServers": {"docs": {"command": "/u/docs"}}})");
  ASSERT_TRUE(Install());
  ASSERT_TRUE(InstalledFiles(files_));
  ASSERT_TRUE(UninstallFiles(files_));
  // Compared as parsed JSON, so the layout of the rewritten file is not part of the promise.
  EXPECT_EQ(Parse(Settings()), Parse(user_settings));
  EXPECT_EQ(Parse(State()), json::parse(R"({"mcpServers": {"docs": {"command": "/u/docs"}}})"));
  EXPECT_FALSE(InstalledFiles(files_));

  // Nothing of ours left: a second uninstall writes nothing.
  const std::string settings = Settings();
  (void)os::Remove(files_.settings + ".palvero-backup");
  (void)os::Remove(files_.state + ".palvero-backup");
  ASSERT_TRUE(UninstallFiles(files_));
  // Together with the absent backups this shows that the editor wrote nothing when told that
  // nothing had changed.
  EXPECT_EQ(Settings(), settings);
  EXPECT_FALSE(Exists(files_.settings + ".palvero-backup"));
  EXPECT_FALSE(Exists(files_.state + ".palvero-backup"));
}

TEST_F(InstallTest, UninstallOfOnlyOurHooksDropsTheKeysAndKeepsAnEmptyServerList) {
  ASSERT_TRUE(Install());
  ASSERT_TRUE(UninstallFiles(files_));
  // The two files end differently: an emptied "hooks" key is dropped, an emptied "mcpServers"
  // stays as an object.
  EXPECT_EQ(Parse(Settings()), json::object());
  EXPECT_EQ(Parse(State()), json({{"mcpServers", json::object()}}));
}

TEST_F(InstallTest, UninstallGoesOnAfterAFailedFileAndCreatesNothing) {
  // Uninstalling where nothing was installed succeeds, and neither the files nor their folder come
  // into being.
  ASSERT_TRUE(UninstallFiles(files_));
  EXPECT_FALSE(Exists(files_.settings));
  EXPECT_FALSE(Exists(files_.state));
  EXPECT_FALSE(Exists(dir_ / "home/.claude"));

  // The settings are unusable and the state is fine: the call has to fail, yet still take the
  // server out of the state file.
  dir_.Write("home/.claude/settings.json", R"({"hooks": 1})");
  dir_.Write("home/.claude.json", R"({"mcpServers": {"palvero": {}, "docs": {}}})");
  auto result = UninstallFiles(files_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "update " + files_.settings +
                ": settings.json hooks is not a JSON object; leaving it unchanged");
  EXPECT_EQ(Parse(State()), json::parse(R"({"mcpServers": {"docs": {}}})"));

  // The bad settings file is still in place, so now both edits fail and their messages are joined
  // by a newline, settings first.
  dir_.Write("home/.claude.json", R"({"mcpServers": "x"})");
  result = UninstallFiles(files_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "update " + files_.settings +
                ": settings.json hooks is not a JSON object; leaving it unchanged\nupdate " +
                files_.state +
                ": .claude.json mcpServers is not a JSON object; leaving it unchanged");
}

TEST_F(InstallTest, InstalledNeedsBothHalves) {
  EXPECT_FALSE(InstalledFiles(files_));
  ASSERT_TRUE(Install());
  EXPECT_TRUE(InstalledFiles(files_));
  // The installed state is saved so that each half can be broken on its own: first the server is
  // taken away, then it is put back and the hooks are spoiled.
  const std::string state = State();
  dir_.Write("home/.claude.json", R"({"mcpServers": {}})");
  EXPECT_FALSE(InstalledFiles(files_));
  dir_.Write("home/.claude.json", state);
  // "hook" without "claude" after it is not a system handler.
  dir_.Write("home/.claude/settings.json",
             R"({"hooks": {"Stop": [{"hooks": [{"args": ["hook"]}]}]}})");
  EXPECT_FALSE(InstalledFiles(files_));
}

// The two words must be neighbouring strings in "args". Words before or after them do no harm, but
// a 1 between them, the reverse order, or the same words inside "command" or a plain string do not
// count.
TEST(ClaudeHandlersTest, TellsOursFromTheUsers) {
  struct Case {
    const char* handler;
    bool ours;
  } cases[] = {
      {R"({"args": ["hook", "claude"]})", true},
      {R"({"command": "x", "args": ["--log-level", "warn", "hook", "claude", "more"]})", true},
      {R"({"args": ["claude", "hook"]})", false},
      {R"({"args": ["hook", "cursor"]})", false},
      {R"({"args": ["hook", 1, "claude"]})", false},
      {R"({"command": "palvero-client hook claude"})", false},
      {R"({"args": "hook claude"})", false},
      {R"(["hook", "claude"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSystemHandler(json::parse(c.handler)), c.ours) << c.handler;
  }
}

TEST(ClaudeFilesTest, FindsTheFiles) {
  struct Case {
    const char* name;
    std::string home;
    std::optional<std::string> config_dir;
    Files want;
  } cases[] = {
      {"a home", "/h/u", std::nullopt, {"/h/u/.claude/settings.json", "/h/u/.claude.json"}},
      {"the configuration folder",
       "",
       " /cfg/claude \n",
       {"/cfg/claude/settings.json", "/cfg/claude/.claude.json"}},
      {"a relative configuration folder as it stands",
       "",
       "rel/cfg",
       {"rel/cfg/settings.json", "rel/cfg/.claude.json"}},
      {"a home wins over the folder",
       "/h/u",
       "/cfg",
       {"/h/u/.claude/settings.json", "/h/u/.claude.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder value is passed as an argument, so these cases neither read nor change the
    // environment. The one with blanks and a newline around it must come out trimmed.
    auto got = FindFiles(InstallOptions{.UserHome = c.home}, c.config_dir);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->settings, c.want.settings);
    EXPECT_EQ(got->state, c.want.state);
  }
}

TEST(ClaudeFilesTest, PreparesTheClientAndTheLevel) {
  auto p = Prepare({.ExecutablePath = "/a/b/palvero-client", .LogLevel = " Trace "});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->client, "/a/b/palvero-client");
  EXPECT_EQ(p->level, "trace");
  auto bad = Prepare({.ExecutablePath = "/a/palvero-client", .LogLevel = "loud"});
  ASSERT_FALSE(bad);
  // The level parser's message arrives without a prefix, unlike failures to resolve the
  // executable.
  EXPECT_EQ(bad.error().message(), "unknown log level \"loud\"");
  // With no path given the running program is used, here the test binary, so only its being
  // absolute can be checked.
  auto self = Prepare({});
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->client.starts_with("/"));
  EXPECT_EQ(self->level, "");
}

// The driver as the commands reach it, with Claude Code's configuration-folder variable.
TEST(ClaudeDriverTest, InstallsIntoTheConfigurationFolderAndNamesItsSkills) {
  TempDir dir;
  ClaudeDriver driver;
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "cfg").c_str(), 1);
  // The calls that depend on the variable run before it is unset, and the assertions come after
  // that: an ASSERT that returned early in between would leave the variable set for later tests.
  auto result = driver.Install({.ExecutablePath = dir / "bin/palvero-client"});
  auto skills = driver.SkillsDir({});
  auto installed = driver.Installed({});
  // A home in the options outweighs the variable, so this looks in a folder where nothing was
  // installed.
  auto elsewhere = driver.Installed({.UserHome = dir / "home"});
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Location, dir / "cfg");
  EXPECT_TRUE(InstalledFiles({dir / "cfg/settings.json", dir / "cfg/.claude.json"}));
  EXPECT_EQ(json::parse(dir.Read("cfg/.claude.json"))["mcpServers"]["palvero"]["command"],
            dir / "bin/palvero-shim");
  ASSERT_TRUE(skills);
  EXPECT_EQ(*skills, dir / "cfg/skills");
  EXPECT_TRUE(installed.present);
  EXPECT_EQ(installed.location, dir / "cfg");
  EXPECT_FALSE(elsewhere.present);
  EXPECT_EQ(elsewhere.location, dir / "home/.claude");
  // Asking about a home must not create it.
  EXPECT_EQ(TempDir::Mode(dir / "home"), -1);

  // The variable is unset by now, and the skills folder follows the home's ".claude" folder.
  auto skills_home = driver.SkillsDir({.UserHome = dir / "home"});
  ASSERT_TRUE(skills_home);
  EXPECT_EQ(*skills_home, dir / "home/.claude/skills");
}

}  // namespace
}  // namespace palvero::drivers::claude
