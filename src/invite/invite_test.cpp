#include "invite/invite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "os/process.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace palvero::invite {
namespace {

// The JSON inside an invitation text.
std::string Payload(const std::string& text) {
  auto bytes = base::Base64URLDecode(text.substr(kPrefix.size()));
  return bytes ? *bytes : "<not base64>";
}

Invite Full() {
  return {"tailnet://box",  "main", "tskey-auth-secret", "https://control.example",
          "builder_claude", "lead", "builder",           "  Welcome <team> & co  "};
}

TEST(Encode, TextForm) {
  auto text = Encode({.Server = "HTTP://Box.Example:80/"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "palvero-invite:eyJzZXJ2ZXIiOiJodHRwOi8vYm94LmV4YW1wbGUifQ");

  Invite full = Full();
  auto full_text = Encode(full);
  ASSERT_TRUE(full_text);
  EXPECT_EQ(Payload(*full_text),
            R"({"server":"tailnet://box","workspace":"main","authkey":"tskey-auth-secret",)"
            R"("control_url":"https://control.example","agent":"builder_claude","inviter":"lead",)"
            R"("name":"builder","label":"Welcome \u003cteam\u003e \u0026 co"})");
  EXPECT_EQ(full.Label, "  Welcome <team> & co  ") << "the caller's record is not changed";
  EXPECT_EQ(full_text->find_first_of("=+/'", kPrefix.size()), std::string::npos);

  auto back = Decode(*full_text);
  ASSERT_TRUE(back) << back.error().message();
  Invite want = Full();
  want.Label = "Welcome <team> & co";
  EXPECT_EQ(*back, want);
}

TEST(Decode, ToleratesPastingAndRefusesDamage) {
  const std::string good = *Encode({.Server = "http://box.example", .Workspace = "main"});
  const std::string body = good.substr(kPrefix.size());
  struct Case {
    std::string text;
    std::string error;  // empty when it decodes
  };
  const Case cases[] = {
      {"  " + good.substr(0, 20) + "\n  " + good.substr(20) + " \t\r\n", ""},
      {good + "==", ""},
      {good + "\xc2\xa0", ""},
      {"Palvero-invite:" + body, "not an palvero invite: it starts with palvero-invite:"},
      {"palvero-invite", "not an palvero invite: it starts with palvero-invite:"},
      {"", "not an palvero invite: it starts with palvero-invite:"},
      {good.substr(0, good.size() - 5), "the invite is damaged: copy it again in full"},
      {std::string(kPrefix) + "eyJzZXJ2ZXIiOiJodHRwOi8vYm94In0+",
       "the invite is damaged: copy it again in full"},
      {std::string(kPrefix) + "ab/c", "the invite is damaged: copy it again in full"},
      {std::string(kPrefix) + base::Base64URLEncode("[1]"),
       "the invite is damaged: copy it again in full"},
      {std::string(kPrefix) + base::Base64URLEncode(R"({"server":7})"),
       "the invite is damaged: copy it again in full"},
      {std::string(kPrefix) + base::Base64URLEncode(R"({"workspace":"main"})"),
       "server: server must be an absolute URL"},
      {std::string(kPrefix) + base::Base64URLEncode(R"({"server":"http://h","authkey":"k"})"),
       "an auth key is only for a tailnet:// server"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, (Invite{.Server = "http://box.example", .Workspace = "main"}));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  auto extra = Decode(std::string(kPrefix) +
                      base::Base64URLEncode(R"({"server":"HTTP://H/","unknown":1,"label":null})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Server, "http://h");
}

TEST(Validate, Fields) {
  auto with = [](auto change) {
    Invite i = Full();
    change(i);
    return i;
  };
  const std::string slug_rule = "invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}";
  struct Case {
    Invite invite;
    std::string error;
  };
  const Case cases[] = {
      {with([](Invite& i) { i.Server = ""; }), "server: server must be an absolute URL"},
      {with([](Invite& i) { i.Server = "ws://box"; }),
       "server: server URL must use http, https or tailnet"},
      {with([](Invite& i) { i.Workspace = "Main"; }), "workspace: " + slug_rule},
      {with([](Invite& i) { i.Server = "https://box"; }),
       "an auth key is only for a tailnet:// server"},
      {with([](Invite& i) { i.AuthKey = ""; }), "a control server URL comes with an auth key"},
      {with([](Invite& i) { i.ControlURL = "control.example"; }),
       "control_url: the control server URL must be an absolute http or https URL"},
      {with([](Invite& i) { i.ControlURL = "file:///etc/passwd"; }),
       "control_url: the control server URL must be an absolute http or https URL"},
      {with([](Invite& i) { i.ControlURL = "javascript:alert(1)"; }),
       "control_url: the control server URL must be an absolute http or https URL"},
      {with([](Invite& i) { i.Agent = "team"; }),
       "agent: invalid slug\n\"team\" is reserved for shared files"},
      {with([](Invite& i) { i.Inviter = "Lead"; }), "inviter: " + slug_rule},
      {with([](Invite& i) { i.Name = std::string(21, 'n'); }),
       "name: at most 20 characters, so the app fits after it"},
      {with([](Invite& i) { i.Name = std::string(33, 'n'); }), "name: " + slug_rule},
      {with([](Invite& i) {
         i.Label.clear();
         for (int k = 0; k < 81; ++k) i.Label += "\xc3\xa9";
       }),
       "label: at most 80 characters"},
  };
  for (const Case& c : cases) {
    Invite i = c.invite;
    auto got = i.Validate();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }

  Invite edge = with([](Invite& i) {
    i.Name = std::string(20, 'n');
    i.Label = " ";
    for (int k = 0; k < 80; ++k) i.Label += "\xc3\xa9";
    i.Label += "\n";
    i.ControlURL = "HTTP://Control.Example:8080/path";
  });
  ASSERT_TRUE(edge.Validate());
  EXPECT_EQ(edge.Label.size(), 160u);
  EXPECT_EQ(edge.ControlURL, "HTTP://Control.Example:8080/path") << "kept as given";

  Invite plain{.Server = "http://h"};
  ASSERT_TRUE(plain.Validate());
  EXPECT_EQ(Payload(*Encode(plain)), R"({"server":"http://h"})");
}

TEST(Texts, LinkAndPrompt) {
  EXPECT_EQ(Link("https://box.example/join", "palvero-invite:abc"),
            "https://box.example/join#palvero-invite:abc");
  std::string prompt =
      AgentPrompt("palvero-invite:abc", "https://get.example/install.sh", std::string(64, 'f'));
  EXPECT_TRUE(prompt.starts_with(
      "Set up palvero on this machine and connect yourself to it with the invite below. In your "
      "current working directory, run this, with APP replaced by your own agent app (claude, "
      "cursor, grok, omp or opencode):\n\n"));
  EXPECT_TRUE(
      prompt.ends_with("\n\nThen tell me exactly what it says to do next, including how "
                       "to restart and resume this session."));
  EXPECT_NE(prompt.find("--invite 'palvero-invite:abc'"), std::string::npos);
}

// Runs the prompt's command with a stand-in for curl that "downloads" `script`.
int RunPromptCommand(const testing::TempDir& dir, const std::string& script,
                     const std::string& published_digest) {
  dir.Write("bin/curl",
            "#!/bin/sh\nwhile [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
            "cat \"$HOME/served\" > \"$out\"\n");
  std::filesystem::permissions(dir / "bin/curl", std::filesystem::perms::owner_all);
  dir.Write("served", script);
  std::string prompt =
      AgentPrompt("palvero-invite:abc", "https://get.example/install.sh", published_digest);
  size_t start = prompt.find("\n\n") + 2;
  std::string command = prompt.substr(start, prompt.rfind("\n\n") - start);
  dir.Write("command.sh", command + "\n");
  testing::ProgramOptions run;
  run.path = "/bin/sh";
  run.args = {"command.sh"};
  run.dir = dir.path();
  run.env = {{"HOME", dir.path()}, {"PATH", (dir / "bin") + ":" + os::GetenvOr("PATH")}};
  return testing::RunProgram(run).code;
}

TEST(Texts, PromptRunsOnlyTheScriptWithThePublishedDigest) {
  const std::string script = "echo \"$PALVERO_INSTALL_DIR $*\" > \"$HOME/ran\"\n";
  {
    testing::TempDir dir;
    EXPECT_EQ(RunPromptCommand(dir, script, base::Sha256Hex(script)), 0);
    EXPECT_EQ(dir.Read("ran"), dir.path() + "/.local/bin --app APP --project " + dir.path() +
                                   " --invite palvero-invite:abc\n");
  }
  {
    testing::TempDir dir;
    EXPECT_NE(RunPromptCommand(dir, script, base::Sha256Hex("another script")), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

}  // namespace
}  // namespace palvero::invite
