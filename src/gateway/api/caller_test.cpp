#include "gateway/api/caller.h"

#include "gtest/gtest.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;

mcpsdk::ToolCall Call() {
  return mcpsdk::ToolCall(std::make_shared<mcpsdk::RequestContext>());
}

TEST(HookArgumentCallerTest, ReadsTheHiddenArguments) {
  struct Case {
    const char* name;
    Json args;
    std::string want_err;  // empty: success with want
    Caller want;
  } cases[] = {
      {"all four",
       Json{{"_convoq_conversation_id", "c-1"},
            {"_convoq_client_version", " 2.1.0 "},
            {"_convoq_model", "\tclaude\n"},
            {"_convoq_project_root", " /work/p "},
            {"note", "x"}},
       "",
       {.ConversationID = "c-1",
        .ClientVersion = "2.1.0",
        .Model = "claude",
        .ProjectRoot = "/work/p"}},
      {"the ID is not trimmed",
       Json{{"_convoq_conversation_id", " c-1 "}},
       "",
       {.ConversationID = " c-1 "}},
      {"others absent or not texts",
       Json{{"_convoq_conversation_id", "c"},
            {"_convoq_model", 3},
            {"_convoq_project_root", nullptr}},
       "",
       {.ConversationID = "c"}},
      {"no identity", Json{{"convoq_conversation_id", "c"}},
       "missing trusted conversation identity"},
      {"no arguments at all", Json::object(), "missing trusted conversation identity"},
      {"empty identity", Json{{"_convoq_conversation_id", ""}},
       "invalid trusted conversation identity"},
      {"identity not a text", Json{{"_convoq_conversation_id", 12}},
       "invalid trusted conversation identity"},
      {"identity null", Json{{"_convoq_conversation_id", nullptr}},
       "invalid trusted conversation identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HookArgumentCaller(Call(), c.args);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ConversationID, c.want.ConversationID);
    EXPECT_EQ(got->ClientVersion, c.want.ClientVersion);
    EXPECT_EQ(got->Model, c.want.Model);
    EXPECT_EQ(got->ProjectRoot, c.want.ProjectRoot);
    EXPECT_EQ(got->Client, "");
  }
}

}  // namespace
}  // namespace palvero::gateway
