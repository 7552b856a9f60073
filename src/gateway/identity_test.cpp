/*
 * Checks the steps between an incoming tool call and its forwarded form, without a server or a
 * running gateway: taking out the caller and the hidden arguments, rebuilding the metadata, and
 * deciding whether a failed call may be sent again. It also covers the shapes of tool results and
 * the assembly of the instructions. JSON is mostly compared as written text, so member order,
 * number digits and escaping count as well as values.
 */
#include "gateway/identity.h"

#include <cerrno>

#include "base/json.h"
#include "gateway/instructions.h"
#include "gateway/results.h"
#include "gtest/gtest.h"
#include "tooldefs/instructions.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;

// The context is empty because the sources used here take the caller from the arguments or fail
// outright.
mcpsdk::ToolCall Call() {
  return mcpsdk::ToolCall(std::make_shared<mcpsdk::RequestContext>());
}

TEST(ExtractCallerTest, RemovesEveryHiddenArgument) {
  // Everything that begins with "_convoq_" goes, even a name the gateway does not know;
  // convoq_kept lacks the underscore and stays. Both large numbers are above 2^53.
  Json raw = {{"_convoq_conversation_id", "c-1"},
              {"_convoq_model", "m"},
              {"_convoq_anything_else", 1},
              {"convoq_kept", 2},
              {"note_id", "01J"},
              {"limit", 12345678901234567},
              {"big", 9007199254740993}};
  auto got = ExtractCaller(HookArgumentCaller, Call(), raw);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->caller.ConversationID, "c-1");
  EXPECT_EQ(got->caller.Model, "m");
  // Numbers stay exactly as sent, even past what a double holds.
  EXPECT_EQ(
      base::json::Write(got->arguments),
      R"({"convoq_kept":2,"note_id":"01J","limit":12345678901234567,"big":9007199254740993})");
}

TEST(ExtractCallerTest, Failures) {
  auto source_error = [](const mcpsdk::ToolCall&, const Json&) -> base::Result<Caller> {
    return base::Error("the driver cannot tell");
  };
  // Null arguments are treated as an empty object, so the source is still asked and reports the
  // missing identity. An array is refused before the source runs, and only that error gets the
  // "decode tool arguments" prefix.
  struct Case {
    const char* name;
    Json raw;
    CallerSource source;
    std::string want;
  } cases[] = {
      {"no arguments", nullptr, HookArgumentCaller, "missing trusted conversation identity"},
      {"arguments not an object", Json::array({1}), HookArgumentCaller,
       "decode tool arguments: the arguments are not a JSON object"},
      {"the source's own error", Json::object(), source_error, "the driver cannot tell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractCaller(c.source, Call(), c.raw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ForwardedMetaTest, OnlyTheGatewayNamesTheCaller) {
  // com.palvero/admin has no replacement, yet it must disappear too: the whole prefix is reserved,
  // not just the two keys the gateway writes.
  Json incoming = {{"io.modelcontextprotocol/related-task", "t"},
                   {"com.palvero/agent", "mallory"},
                   {"com.palvero/workspace", "other"},
                   {"com.palvero/admin", true},
                   {"progressToken", 7},
                   {"vendor.example/trace", "abc"}};
  EXPECT_EQ(base::json::Write(forwardedMeta(incoming, "alice", "main")),
            R"({"progressToken":7,"vendor.example/trace":"abc",)"
            R"("com.palvero/agent":"alice","com.palvero/workspace":"main"})");
  // Without incoming metadata the two trusted keys are still sent.
  EXPECT_EQ(base::json::Write(forwardedMeta(nullptr, "alice", "main")),
            R"({"com.palvero/agent":"alice","com.palvero/workspace":"main"})");
}

TEST(NeverReachedServerTest, Cases) {
  // True needs proof that the server did not act: a refused connection by errno or one of the
  // known texts, matched without regard to case. A reset, an unreadable reply or a timeout can
  // follow a call that already ran, so these stay false.
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"refused by errno", base::Error::FromErrno("connect", "127.0.0.1:1", ECONNREFUSED), true},
      {"curl cannot connect",
       base::Error("tools/call: POST http://h/mcp: Failed to connect to h port 1 after 0 ms: "
                   "Couldn't connect to server"),
       true},
      {"refused in the text", base::Error("dial tcp: Connection Refused"), true},
      {"session forgotten",
       base::Error("tools/call: POST http://h/mcp: 404 Not Found: session not found"), true},
      {"reset while waiting",
       base::Error("tools/call: POST http://h/mcp: Recv failure: Connection reset by peer"), false},
      {"not JSON-RPC", base::Error("tools/call: the server's reply is not a JSON-RPC response"),
       false},
      {"timed out", base::Error("tools/call: request timed out"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(neverReachedServer(c.err), c.want) << c.name;
}

TEST(ResultsTest, TheThreeShapes) {
  auto text = textResult("hello");
  EXPECT_EQ(mcpsdk::WriteJson(text.ToJson()), R"({"content":[{"type":"text","text":"hello"}]})");
  auto failure = toolFailure(base::Error("it broke"));
  EXPECT_EQ(mcpsdk::WriteJson(failure.ToJson()),
            R"({"content":[{"type":"text","text":"it broke"}],"isError":true})");
  Json value = {{"bound", true}, {"server", "http://h/<x>&"}};
  auto structured = structuredResult(value);
  // The text form escapes <, > and &, while the structured content below keeps the value as given.
  EXPECT_EQ(structured.Texts(),
            std::vector<std::string>{R"({"bound":true,"server":"http://h/\u003cx\u003e\u0026"})"});
  EXPECT_EQ(structured.structured_content, value);
  EXPECT_FALSE(structured.is_error);
}

TEST(InstructionsTest, TheServerTextThenTheClientParagraph) {
  const std::string fixed =
      std::string(tooldefs::kServerInstructions) + "\n\n" + std::string(kClientParagraph);
  // Pins the server text at 2525 bytes, with 2 for the blank line, so editing that text means
  // updating this number.
  EXPECT_EQ(fixed.size(), 2525u + 2u + kClientParagraph.size());
  // Extra text made only of whitespace must leave no leading blank line.
  struct Case {
    const char* extra;
    std::string want;
  } cases[] = {
      {"", fixed},
      {" \n\t ", fixed},
      {"  Use the cursor rule.\n", "Use the cursor rule.\n\n" + fixed},
  };
  for (const auto& c : cases) EXPECT_EQ(serverInstructions(c.extra), c.want) << c.extra;
}

}  // namespace
}  // namespace palvero::gateway
