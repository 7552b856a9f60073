// Hook processes as the applications start them: the client program with the test
// application's driver, several at once for one conversation.

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "hookengine/context/context.h"
#include "hookengine/state.h"
#include "hookengine/test_workspace.h"
#include "hookengine/testing_driver.h"
#include "logging/names.h"
#include "testing/program.h"

namespace palvero::hookengine {
namespace {

using testing::Program;
using testing::ProgramOptions;

constexpr char kConv[] = "conv-alice";
constexpr int kProcesses = 12;

class HookProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.Bind();
    ws_.Join(kConv, "alice");
  }

  // Starts all the hooks at once and returns their replies.
  std::vector<std::string> RunAtOnce(const std::vector<std::string>& payloads,
                                     const std::string& dir = "") {
    std::vector<std::unique_ptr<Program>> hooks;
    for (size_t i = 0; i < payloads.size(); ++i) {
      hooks.push_back(std::make_unique<Program>(ProgramOptions{
          .path = testing::BinDir() + "/palvero-client-testapp",
          .args = {"hook", "testapp"},
          .env = {{"PALVERO_HOME", ws_.home()},
                  {"HOME", ws_.home()},
                  {"PATH", "/usr/bin:/bin"},
                  {"PALVERO_LOG_LEVEL", "debug"}},
          .dir = dir.empty() ? ws_.project() : dir,
      }));
      EXPECT_TRUE(hooks.back()->started()) << hooks.back()->start_error();
    }
    // Every payload goes out before any hook is waited for, so the hooks overlap.
    for (size_t i = 0; i < hooks.size(); ++i) {
      hooks[i]->Write(payloads[i]);
      hooks[i]->CloseStdin();
    }
    std::vector<std::string> replies;
    for (auto& hook : hooks) {
      EXPECT_EQ(hook->Wait(), 0) << hook->err();
      replies.push_back(hook->out());
    }
    return replies;
  }

  static std::string Payload(std::string_view kind, std::string_view tool = "",
                             std::string_view conversation = kConv) {
    nlohmann::json p = {{"kind", kind},       {"conversation_id", conversation},
                        {"can_inject", true}, {"automatic", true},
                        {"tool_name", tool},  {"prompt", "<task-notification>"}};
    return p.dump();
  }

  // How many replies carry this context, and whether every other reply is empty.
  static int Carrying(const std::vector<std::string>& replies, const std::string& context) {
    const std::string expected = EncodeTestReply(Decision{.Context = context});
    int n = 0;
    for (const std::string& reply : replies) {
      if (reply == expected) {
        ++n;
      } else {
        EXPECT_EQ(reply, "{}\n");
      }
    }
    return n;
  }

  void ExpectValidState() {
    auto text = os::ReadFile(ws_.StatePath(kConv));
    ASSERT_TRUE(text);
    auto state = decodeInjectState(*text);
    ASSERT_TRUE(state) << *text;
    EXPECT_EQ(state->agent, "alice");
  }

  TestWorkspace ws_;
};

TEST_F(HookProcessesTest, OneConversationsHooksAtOnceDeliverEachThingOnce) {
  // The conversation's first prompts: one of them delivers the whole context.
  std::vector<std::string> prompts(kProcesses, Payload(kPromptSubmit));
  auto replies = RunAtOnce(prompts);
  ASSERT_EQ(replies.size(), size_t(kProcesses));
  int full = 0;
  for (const std::string& r : replies) {
    if (r == "{}\n") continue;
    ++full;
    EXPECT_NE(r.find("[palvero overview begin]"), std::string::npos) << r;
  }
  EXPECT_EQ(full, 1);
  ExpectValidState();

  // Then round after round an urgent message arrives while tool calls run: each one reaches
  // the agent in exactly one hook's answer.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "01JP000000000000000000000" + std::to_string(round);
    ws_.Message("alice", id, "bob", "urgent", "Round " + std::to_string(round) + ".");
    std::vector<std::string> tools;
    for (int i = 0; i < kProcesses; ++i) tools.push_back(Payload(kPostTool, "Bash"));
    replies = RunAtOnce(tools);
    const std::vector<Message> news = {
        {id, "bob", "urgent", "Round " + std::to_string(round) + ".\n"}};
    EXPECT_EQ(Carrying(replies, FormatUrgent(news)), 1);
    ExpectValidState();
    auto state = readInjectState(ws_.StatePath(kConv), "alice");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->delivered_message_ids.contains(id));
    EXPECT_EQ(int(state->delivered_message_ids.size()), round);
  }
  EXPECT_EQ(testing::TempDir::Mode(ws_.StatePath(kConv) + ".lock"), -1);
}

TEST_F(HookProcessesTest, AHookAnswersOnItsStandardOutputOnly) {
  auto replies = RunAtOnce({Payload(kSessionStart)});
  ASSERT_EQ(replies.size(), 1u);
  nlohmann::json reply = nlohmann::json::parse(replies[0]);
  EXPECT_NE(reply["context"].get<std::string>().find("[palvero agent: alice]"), std::string::npos);
  EXPECT_EQ(replies[0].back(), '\n');

  // A pre-tool hook writes the hidden arguments.
  replies = RunAtOnce({R"({"kind":"pre-tool","conversation_id":"conv-alice","tool_name":"x",)"
                       R"("tool_input":{"a":1}})"});
  reply = nlohmann::json::parse(replies[0]);
  EXPECT_EQ(reply["permission"], "allow");
  EXPECT_EQ(reply["updated_input"]["a"], 1);
  EXPECT_EQ(reply["updated_input"]["_convoq_conversation_id"], "conv-alice");

  // A payload far larger than a pipe holds arrives in many reads and is taken whole.
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += "zeile " + std::to_string(i) + " ä\n";
  nlohmann::json large = {{"kind", "pre-tool"},
                          {"conversation_id", kConv},
                          {"tool_name", "x"},
                          {"tool_input", {{"content", text}}}};
  replies = RunAtOnce({large.dump()});
  reply = nlohmann::json::parse(replies[0]);
  EXPECT_EQ(reply["permission"], "allow");
  EXPECT_TRUE(reply["updated_input"]["content"] == text) << "the content came back changed";
}

TEST_F(HookProcessesTest, LogsGoToTheConversationsFileAndNowhereOutsideABinding) {
  const std::string logs = ws_.home() + "/logs";
  testing::TempDir unbound;
  RunAtOnce({Payload(kPromptSubmit)}, unbound.path());
  EXPECT_EQ(testing::TempDir::Mode(logs), -1) << "a hook in an unbound folder left a log";

  RunAtOnce({Payload(kPostTool, "Bash")});
  const std::string agent_log = testing::TempDir::ReadPath(logs + "/main.alice.log");
  EXPECT_NE(agent_log.find("hook event=post-tool conv="), std::string::npos) << agent_log;
  // The records from before the target was known moved into it too.
  EXPECT_NE(agent_log.find("process started component=hook-testapp"), std::string::npos);

  RunAtOnce({Payload(kPostTool, "Bash", "conv-other")});
  const std::string unassigned = testing::TempDir::ReadPath(
      logs + "/unassigned." + logging::ShortConversationID("conv-other") + ".log");
  EXPECT_NE(unassigned.find("hook event=post-tool"), std::string::npos);
  EXPECT_EQ(testing::TempDir::Mode(logs + "/unassigned.unknown.log"), -1);
}

}  // namespace
}  // namespace palvero::hookengine
