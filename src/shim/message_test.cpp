/*
 * Checks how JSON-RPC lines are read, how an id is swapped and which exact bytes the relay's own
 * replies have. Parse results are reduced to one kind and then compared member by member, so a
 * table row fixes both the classification and the text kept from the line. Expected ids and errors
 * are raw JSON, which is why a string id keeps its quotes, while a method is expected unescaped
 * when its escapes can be decoded. The tests share no state and depend on no order.
 */
#include "shim/message.h"

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"

namespace palvero::shim {
namespace {

// kOther is a line that parsed but has neither a method nor a usable id, such as {}; kNotParsed
// means there is no Message at all.
enum class Kind { kNotParsed, kRequest, kNotification, kResponse, kOther };

// The three predicates exclude one another, so their order here does not matter. For
// {"id":null,"method":"tools/call"} ID holds the text null, HasID() is false and the non-empty
// method makes it a notification.
Kind KindOf(const std::optional<Message>& m) {
  if (!m) return Kind::kNotParsed;
  if (m->IsRequest()) return Kind::kRequest;
  if (m->IsNotification()) return Kind::kNotification;
  if (m->IsResponse()) return Kind::kResponse;
  return Kind::kOther;
}

TEST(ParseMessageTest, KindsAndRawMembers) {
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
    // The defaults let a row stop at its last non-empty member; a row that expects a requestId
    // must still pass an empty error to reach it.
    std::string id = "", method = "", error = "", request_id = "";
  } cases[] = {
      {"request",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})"
       "\n",
       Kind::kRequest, "7", "tools/call"},
      {"string id keeps its quotes", R"({"id":"7","method":"ping"})", Kind::kRequest, R"("7")",
       "ping"},
      {"id as written", R"({"id" : 1.50e+2 , "method":"ping"})", Kind::kRequest, "1.50e+2", "ping"},
      {"object id", R"({"id":{"a":[1,2]},"method":"ping"})", Kind::kRequest, R"({"a":[1,2]})",
       "ping"},
      {"null id is a notification", R"({"id":null,"method":"tools/call"})", Kind::kNotification,
       "null", "tools/call"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       Kind::kNotification, "", "notifications/initialized"},
      {"cancellation names a request",
       R"({"method":"notifications/cancelled","params":{"requestId":"a b","reason":"x"}})",
       Kind::kNotification, "", "notifications/cancelled", "", R"("a b")"},
      {"result", R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"}{\"]"}]}})",
       Kind::kResponse, "3"},
      {"error kept raw", R"({"id":"r","error":{"code":-32600,"message":"no"}})", Kind::kResponse,
       R"("r")", "", R"({"code":-32600,"message":"no"})"},
      {"escaped method", R"({"id":1,"method":"tools\/list"})", Kind::kRequest, "1", "tools/list"},
      {"unicode escape", R"({"id":1,"method":"\u0070ing"})", Kind::kRequest, "1", "ping"},
      {"last of a repeated member", R"({"id":1,"id":2,"method":"a","method":"b"})", Kind::kRequest,
       "2", "b"},
      {"null method", R"({"id":1,"method":null,"result":{}})", Kind::kResponse, "1"},
      {"null params", R"({"method":"x","params":null})", Kind::kNotification, "", "x"},
      {"white space around", " \t{\"id\":1,\"method\":\"x\"}\r\n", Kind::kRequest, "1", "x"},
      {"nested requestId is not ours", R"({"method":"x","params":{"a":{"requestId":1}}})",
       Kind::kNotification, "", "x"},
      {"names match exactly", R"({"ID":1,"Method":"x"})", Kind::kOther},
      {"escaped names", R"({"\u0069d":1,"\u006dethod":"x"})", Kind::kRequest, "1", "x"},
      {"lone surrogate", R"({"id":1,"method":"\ud800"})", Kind::kRequest, "1", R"(\ud800)"},
      {"empty object", "{}", Kind::kOther},
      {"method of another type", R"({"id":1,"method":5})", Kind::kNotParsed},
      {"params of another type", R"({"id":1,"method":"x","params":[1]})", Kind::kNotParsed},
      {"array", R"([{"id":1,"method":"x"}])", Kind::kNotParsed},
      {"trailing comma", R"({"id":1,"method":"x",})", Kind::kNotParsed},
      {"two objects", R"({"id":1}{"id":2})", Kind::kNotParsed},
      {"unclosed string", R"({"id":"1,"method":"x"})", Kind::kNotParsed},
      {"control character in a string", "{\"method\":\"a\tb\"}", Kind::kNotParsed},
      {"bad escape", R"({"method":"a\qb"})", Kind::kNotParsed},
      {"bad number", R"({"id":01,"method":"x"})", Kind::kNotParsed},
      {"bare word", R"({"id":nul,"method":"x"})", Kind::kNotParsed},
      {"unclosed nesting", R"({"id":1,"result":[[{"a":1}])", Kind::kNotParsed},
      {"not JSON", "hello", Kind::kNotParsed},
      {"empty", "", Kind::kNotParsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.line);
    EXPECT_EQ(KindOf(m), c.kind);
    // A refused line has no members to compare, and reading through the empty optional would be
    // undefined.
    if (!m) continue;
    EXPECT_EQ(m->ID, c.id);
    EXPECT_EQ(m->Method, c.method);
    EXPECT_EQ(m->Error, c.error);
    EXPECT_EQ(m->RequestID, c.request_id);
  }
}

// Deeply nested results are read without recursion.
TEST(ParseMessageTest, DeepNesting) {
  // Value() keeps one owed closing character per open bracket in a vector, so this depth costs
  // heap memory rather than call stack.
  const size_t depth = 200000;
  std::string line =
      R"({"id":1,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto m = ParseMessage(line);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsResponse());
  // Drops the outer object's brace: all the arrays still close, but the final Take('}') finds the
  // end of the text and the line is refused.
  line.pop_back();
  EXPECT_FALSE(ParseMessage(line));
}

TEST(WithIDTest, ReplacesOnlyTheTopLevelID) {
  struct Case {
    const char* name;
    std::string line, want;
  } cases[] = {
      {"keeps every other byte",
       R"({"jsonrpc":"2.0", "id": 1 ,"method":"initialize","params":{"id":5}})"
       "\n",
       R"({"jsonrpc":"2.0", "id": "r-1" ,"method":"initialize","params":{"id":5}})"
       "\n"},
      {"adds the line break", R"({"id":"x","method":"initialize"})",
       R"({"id":"r-1","method":"initialize"})"
       "\n"},
      {"drops white space after the object", "{\"method\":\"initialize\",\"id\":{}}  \r\n",
       "{\"method\":\"initialize\",\"id\":\"r-1\"}\n"},
  };
  for (const Case& c : cases) {
    auto got = WithID(c.line, R"("r-1")");
    // Stops the test on a failure, since the lines below read the string inside the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // The new id is spliced in as text, so the result is also checked to be valid JSON as a whole.
    EXPECT_TRUE(nlohmann::json::accept(*got)) << c.name;
  }
  // Two separate refusals: a valid object without an id, then an array, which the scanner already
  // rejects.
  EXPECT_FALSE(WithID(R"({"method":"initialize"})", "1"));
  EXPECT_FALSE(WithID("[1]", "1"));
}

TEST(ErrorResponseTest, Bytes) {
  // The id goes in as raw JSON, so "a" keeps its quotes here and 7 stays a number in the next
  // check.
  EXPECT_EQ(
      ErrorResponse(R"("a")", kRestartedText),
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"palvero client restarted; retry the call"}})"
      "\n");
  EXPECT_EQ(
      ErrorResponse("7", kUnavailableText),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"palvero client unavailable; retry shortly"}})"
      "\n");
  EXPECT_EQ(kToolsListChanged,
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n");
}

}  // namespace
}  // namespace palvero::shim
