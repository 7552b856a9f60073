/*
 * Tests the driver with the process's real surroundings: its registration, its hook through the
 * engine, and the caller it hands to the gateway. Two tests set environment variables of the whole
 * process and unset them again, so they must not run side by side in one process.
 */
#include "drivers/claude/driver.h"

#include <cstdlib>
#include <sstream>

#include "drivers/registry.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace palvero::drivers::claude {
namespace {

using nlohmann::json;

// Optional abilities are found by casting to their interfaces. This driver is a SkillHost and none
// of the other three, so a new base class among them has to be reflected here.
TEST(ClaudeDriverTest, IsRegisteredWithItsCapabilities) {
  const Driver* d = Lookup("claude");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name(), "claude");
  EXPECT_NE(dynamic_cast<const SkillHost*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<const Background*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<const GatewayExtender*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<const ProjectBound*>(d), nullptr);
  EXPECT_EQ(d->StartupInstructions("/p"), "");
  EXPECT_EQ(d->JoinAddendum(""), "");
  const std::string instruction = d->WatcherInstruction("c1");
  EXPECT_NE(instruction.find(" watch --session c1 --once`"), std::string::npos) << instruction;
  EXPECT_EQ(d->JoinAddendum("c1"), "\n[palvero action: " + instruction + "]\n");
}

// An argument is refused even though the payload is readable, and the reply stays empty.
TEST(ClaudeDriverTest, TheEventComesFromThePayloadOnly) {
  ClaudeDriver driver;
  std::istringstream in("{}");
  std::ostringstream out;
  auto r = driver.RunHook({}, {"pre-tool"}, in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "usage: palvero-client hook claude (the event is read from the payload)");
  EXPECT_EQ(out.str(), "");
}

// Through the real engine: a join in a folder that is not bound yet is let through with the
// conversation's hidden arguments; any other workspace tool is refused.
TEST(ClaudeDriverTest, AttributesAJoinThroughTheEngine) {
  testing::TempDir dir;
  dir.MakeDirs("home");
  dir.MakeDirs("project");
  ::setenv("PALVERO_HOME", (dir / "home").c_str(), 1);
  ClaudeDriver driver;
  // Runs the real hook for one palvero tool and returns the reply's inner object. A bare "{}"
  // reply would give null, which fails the comparisons below.
  auto run = [&](const std::string& tool) {
    std::istringstream in(R"({"hook_event_name":"PreToolUse","session_id":"c1","cwd":")" +
                          dir / "project" + R"(","tool_name":"mcp__palvero__)" + tool +
                          R"(","tool_input":{"name":"alice"}})");
    std::ostringstream out;
    EXPECT_TRUE(driver.RunHook({}, {}, in, out));
    return json::parse(out.str())["hookSpecificOutput"];
  };
  // Both calls are made while PALVERO_HOME points to the temporary folder.
  json join = run("convoq_join");
  json status = run("convoq_status");
  ::unsetenv("PALVERO_HOME");
  EXPECT_EQ(join["permissionDecision"], "allow");
  // The tool's own "name" stays beside the added arguments. Version and model are empty strings
  // because the payload names neither.
  EXPECT_EQ(join["updatedInput"], json({{"name", "alice"},
                                        {"_convoq_conversation_id", "c1"},
                                        {"_convoq_client_version", ""},
                                        {"_convoq_model", ""},
                                        {"_convoq_project_root", dir / "project"}}));
  // The hook only allowed the join and nobody carried it out, so the project is still unbound when
  // status is asked for.
  EXPECT_EQ(status["permissionDecision"], "deny");
  EXPECT_EQ(status["permissionDecisionReason"],
            "This chat has not joined an palvero workspace. Join one only when the user asks you "
            "to.");
}

TEST(ClaudeDriverTest, TheCallerCarriesTheApplicationsVersionAndEntrypoint) {
  auto ctx = std::make_shared<mcpsdk::RequestContext>();
  // The name and version the application announced for its session; the version is the fallback
  // when the arguments bring none.
  ctx->client = {"claude-code", "2.1.0"};
  mcpsdk::ToolCall call(ctx);
  struct Case {
    const char* name;
    json args;
    const char* entrypoint;  // null: unset
    bool ok;
    std::string version;
    std::string client;
  } cases[] = {
      {"the session's version fills in",
       {{"_convoq_conversation_id", "c1"}},
       nullptr,
       true,
       "2.1.0",
       ""},
      {"the hook's version wins",
       {{"_convoq_conversation_id", "c1"}, {"_convoq_client_version", "9"}},
       nullptr,
       true,
       "9",
       ""},
      {"the Code tab of the desktop application",
       {{"_convoq_conversation_id", "c1"}},
       "claude-desktop",
       true,
       "2.1.0",
       "claude-desktop"},
      {"another entrypoint", {{"_convoq_conversation_id", "c1"}}, "cli", true, "2.1.0", ""},
      {"no conversation", json::object(), nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.entrypoint) {
      ::setenv("CLAUDE_CODE_ENTRYPOINT", c.entrypoint, 1);
    } else {
      ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
    }
    // The source is made while the variable is set but called after it is unset, which works only
    // because CallerSource reads it up front.
    auto source = ClaudeDriver().CallerSource();
    ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
    auto caller = source(call, c.args);
    ASSERT_EQ(caller.has_value(), c.ok);
    if (!caller) {
      // With no conversation ID in the arguments there is no caller, and the session's version
      // does not make up for it.
      EXPECT_EQ(caller.error().message(), "missing trusted conversation identity");
      continue;
    }
    EXPECT_EQ(caller->ConversationID, "c1");
    EXPECT_EQ(caller->ClientVersion, c.version);
    // Only the exact value "claude-desktop" is passed on as the client; "cli" leaves it empty.
    EXPECT_EQ(caller->Client, c.client);
  }
}

}  // namespace
}  // namespace palvero::drivers::claude
