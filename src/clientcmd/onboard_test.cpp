// The onboarding texts: the join help per application, the suggested names and where an
// application is looked for.

#include "clientcmd/onboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/temp_dir.h"

namespace palvero::clientcmd::onboard {
namespace {

// The arguments come in another order than the fields, inviter last. Designated initializers must
// follow the order in which Invite declares its fields, so Inviter stands before Name here.
invite::Invite Inv(std::string workspace, std::string agent, std::string name,
                   std::string inviter) {
  return invite::Invite{.Server = "https://convoq.example:8443",
                        .Workspace = std::move(workspace),
                        .Agent = std::move(agent),
                        .Inviter = std::move(inviter),
                        .Name = std::move(name)};
}

// The two cases take both sides of each fallback in the join line. The bare invitation has no
// workspace, agent, name or inviter and must show the placeholders and ask for news; the second
// has them all, with "dana" turned into "Dana" in the role.
TEST(OnboardTest, JoinHelpForTheApplications) {
  struct Case {
    std::string name;
    invite::Invite inv;
    std::string app, agent;
    // Compared in full, so any change of wording in the application texts has to be made here as
    // well.
    Help want;
  } const cases[] = {
      {"cursor, a bare invitation",
       Inv("", "", "", ""),
       "cursor",
       "",
       {"Cursor",
        {"If Cursor is open, restart it, so it loads palvero.",
         "Open the project folder you want to work on together, start a new chat there, and "
         "paste this:"},
        "Join the palvero workspace \"WORKSPACE\" at https://convoq.example:8443 as "
        "\"YOUR_NAME_cursor\", with the role \"Cursor agent\". Then tell me what is new in the "
        "convoq."}},
      {"claude with a name and an inviter",
       Inv("main", "", "dana", "erik"),
       "claude",
       "dana_claude",
       {"Claude Code",
        {"If Claude Code is open, restart it, so it loads palvero.",
         "Open the project folder you want to work on together, start a new chat there, and "
         "paste this:"},
        "Join the palvero workspace \"main\" at https://convoq.example:8443 as \"dana_claude\", "
        "with the role \"Dana's Claude Code agent\". Then send erik a short hello saying you've "
        "joined."}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    // The plug-in path is empty because only the Cowork help uses it.
    Help got = Join(c.inv, c.app, c.agent, "");
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Steps, c.want.Steps);
    EXPECT_EQ(got.Prompt, c.want.Prompt);
  }
}

// Covers both forms of the upload step, both forms of the prompt and the three ways to quit:
// Windows, macOS and the plain sentence.
TEST(OnboardTest, CoworkStepsShowTheSavedPluginOrItsAddress) {
  const invite::Invite inv = Inv("main", "", "dana", "erik");
  Help saved = Join(inv, "cowork", "dana_cowork", "C:\\Users\\dana\\Downloads\\p.zip", "windows");
  EXPECT_EQ(saved.Title, "Claude Cowork");
  // Stops the test on a wrong count, because the checks below index up to Steps[3] and would read
  // past the end of a shorter list.
  ASSERT_EQ(saved.Steps.size(), 4u);
  EXPECT_EQ(saved.Steps[0],
            "Quit Claude Desktop from its tray icon (closing the window is not enough) if it is "
            "running, and start it again.");
  EXPECT_EQ(saved.Steps[1], "Under Plugins, upload C:\\Users\\dana\\Downloads\\p.zip.");
  EXPECT_EQ(saved.Steps[2],
            "Under Settings, Connectors, palvero_cowork, set the other tools to Always allow.");
  EXPECT_EQ(saved.Steps[3],
            "Start a Cowork chat and paste this. Each chat joins as its own agent, named "
            "dana_cowork_<topic>:");
  EXPECT_EQ(saved.Prompt, "Say hello to erik in the convoq.");
  // With a saved zip the download address must not turn up in any step, or the user would be told
  // to fetch it again.
  for (const std::string& step : saved.Steps) {
    EXPECT_EQ(step.find(PluginURL()), std::string::npos) << step;
  }

  // An empty plug-in path and an empty invitation switch the second step to the address and the
  // prompt to the question about news.
  Help fetched = Join(Inv("", "", "", ""), "cowork", "x", "", "darwin");
  EXPECT_EQ(fetched.Steps[0],
            "Quit Claude Desktop with Cmd+Q (Claude menu, Quit Claude) if it is running, and start "
            "it again.");
  EXPECT_EQ(fetched.Steps[1],
            "Under Plugins, upload the palvero Cowork plugin, " + PluginURL() + ".");
  // Only the scheme and the path are pinned, so the site can change without touching this test.
  EXPECT_TRUE(PluginURL().starts_with("https://"));
  EXPECT_TRUE(PluginURL().ends_with("/releases/palvero-cowork-plugin.zip"));
  EXPECT_EQ(fetched.Prompt, "What is new in the convoq?");
  // Where Claude Desktop has no known way to quit, the step still reads as a sentence.
  EXPECT_EQ(Join(Inv("", "", "", ""), "cowork", "x", "", "linux").Steps[0],
            "Quit Claude Desktop if it is running, and start it again.");
}

// The Cowork names go from the strongest source to none: the agent "team" beats the name "dana",
// the name alone gives "dana_cowork", and with neither the result is empty.
TEST(OnboardTest, NamesAndLabels) {
  EXPECT_EQ(AgentName("", "claude"), "");
  EXPECT_EQ(AgentName("dana", "claude"), "dana_claude");
  EXPECT_EQ(CoworkAgent(Inv("", "team", "dana", "")), "team");
  EXPECT_EQ(CoworkAgent(Inv("", "", "dana", "")), "dana_cowork");
  EXPECT_EQ(CoworkAgent(Inv("", "", "", "")), "");
  // Written out by hand instead of taken from the table in the code, so an accidental edit of a
  // label there fails here.
  const std::map<std::string, std::string> labels = {
      {"claude", "Claude Code (CLI and the Code tab of Claude Desktop)"},
      {"cowork", "Claude Cowork (Claude Desktop)"},
      {"cursor", "Cursor"},
      {"grok", "Grok"},
      {"omp", "omp (oh-my-pi)"},
      {"opencode", "opencode"}};
  for (const auto& [app, label] : labels) EXPECT_EQ(Labels(app), label);
  EXPECT_EQ(QuitDesktop("linux"), "");
  // Checks the start, the folder and the end of the advice, which leaves the wording in between
  // free to change.
  const std::string restart = Restart("/work/p");
  EXPECT_TRUE(
      restart.starts_with("If you are an AI agent and ran this for your user: palvero "
                          "loads when a session starts"));
  EXPECT_NE(restart.find("(/work/p)"), std::string::npos);
  EXPECT_TRUE(restart.ends_with("Once it is back, the join line above is all that is left."));
}

// Each case makes at most one entry below a temporary folder and asks about one or more
// applications. The false answers matter as much as the true ones: with only "home/.claude"
// present, "cursor" must not be found.
TEST(OnboardTest, FoundLooksForTheDataFolders) {
  testing::TempDir dir;
  const std::string home = dir / "home";
  struct Case {
    std::string name;
    std::string entry;  // made below the test folder; empty: none
    // Holds the variables the lookup will see. The two Cowork cases that use it set one variable
    // each, which shows that either is enough alone.
    std::map<std::string, std::string> env;
    std::map<std::string, bool> want;
  } const cases[] = {
      {"nothing", "", {}, {{"claude", false}, {"cowork", false}, {"nope", false}}},
      {"claude", "home/.claude", {}, {{"claude", true}, {"cursor", false}}},
      {"a file counts", "home/.grok", {}, {{"grok", true}}},
      {"opencode", "home/.config/opencode", {}, {{"opencode", true}, {"omp", false}}},
      {"cowork roaming only", "roaming/Claude", {{"APPDATA", dir / "roaming"}}, {{"cowork", true}}},
      {"cowork local", "local/Claude", {{"LOCALAPPDATA", dir / "local"}}, {{"cowork", true}}},
      {"cowork mac", "home/Library/Application Support/Claude", {}, {{"cowork", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir::WritePath(dir / "placeholder", "");
    // The case is picked by its name, so renaming it in the table would make a folder here and the
    // test would no longer cover a plain file.
    if (c.name == "a file counts") {
      dir.Write(c.entry, "");
    } else if (!c.entry.empty()) {
      dir.MakeDirs(c.entry);
    }
    // Answers from the case's own table and gives nothing for other names, so the variables of the
    // machine running the test cannot change the result.
    auto env = [&](const std::string& key) -> std::optional<std::string> {
      auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& [app, want] : c.want) EXPECT_EQ(Found(app, home, env), want) << app;
    // The cases share one temporary folder. Without this cleanup an entry such as
    // "home/Library/Application Support/Claude" would still be there for a case added later that
    // expects "cowork" to be missing.
    std::filesystem::remove_all(dir / "home");
    std::filesystem::remove_all(dir / "roaming");
    std::filesystem::remove_all(dir / "local");
  }
}

}  // namespace
}  // namespace palvero::clientcmd::onboard
