#include "mcpsdk/jsonrpc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace palvero::mcpsdk {
namespace {

TEST(ParseMessage, Kinds) {
  struct Case {
    std::string text;
    Message::Kind kind;
    std::string method;
    std::string id;  // as JSON
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::Kind::kRequest, "ping", "1"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list","params":{}})", Message::Kind::kRequest,
       "tools/list", "\"a-1\""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::kNotification,
       "notifications/initialized", "null"},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Message::Kind::kResult, "", "7"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})",
       Message::Kind::kError, "", "null"},
      // Integer ids beyond 2^53 come back exactly.
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", Message::Kind::kRequest,
       "ping", "9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMessage(c.text);
    ASSERT_TRUE(m) << m.error().error.message;
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(WriteJson(m->id), c.id);
  }
}

TEST(ParseMessage, Failures) {
  struct Case {
    std::string text;
    int code;
    std::string id;  // the id the error reply names
    bool notification;
  };
  const Case cases[] = {
      {"{not json", kParseError, "null", false},
      {"", kParseError, "null", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, "null", false},
      {"[]", kInvalidRequest, "null", false},
      {"42", kInvalidRequest, "null", false},
      {R"({"id":1,"method":"ping"})", kInvalidRequest, "1", false},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, "1", false},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest, "1", false},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, "null", false},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, "null", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, "null", false},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})", kInvalidParams, "3", false},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":"s"})", kInvalidParams, "null",
       true},
      {R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, "4", false},
      {R"({"jsonrpc":"2.0","id":4,"result":{},"error":{"code":1,"message":"m"}})", kInvalidRequest,
       "4", false},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":"x","message":"m"}})", kInvalidRequest, "4",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMessage(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().error.code, c.code) << m.error().error.message;
    EXPECT_EQ(WriteJson(m.error().id), c.id);
    EXPECT_EQ(m.error().notification, c.notification);
    EXPECT_FALSE(m.error().error.message.empty());
  }
}

TEST(Encode, WireBytes) {
  EXPECT_EQ(EncodeRequest(1, "tools/call", Json{{"name", "t"}}),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})");
  EXPECT_EQ(EncodeNotification("notifications/tools/list_changed", nullptr),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(EncodeResult("x", nullptr), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(EncodeError(nullptr, RpcError{kParseError, "Parse error", nullptr}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(EncodeError(2, RpcError{kInternalError, "a<b", Json{{"k", 1}}}),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"a<b","data":{"k":1}}})");
}

// The result is written around, never copied into a message: the bytes stay those of the whole
// message written at once, also with a part whose text was written already.
TEST(Encode, ResultBytesEqualTheWholeMessageWritten) {
  const Json awkward = std::string("a\"\\\n\x01\xff<&>\u2028\u00e9", 14);
  const std::vector<std::pair<Json, Json>> cases = {
      {1, Json::object()},
      {"id \"x\"", Json{{"content", Json::array({Json{{"type", "text"}, {"text", awkward}}})}}},
      {INT64_MIN,
       Json{{"a", Json::array({1, 2.5, true, nullptr, awkward})}, {"b", Json::object()}}},
      {nullptr, Json::array()},
      {7, awkward},
  };
  for (const auto& [id, result] : cases) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = result;
    EXPECT_EQ(EncodeResult(id, result), WriteJson(m)) << WriteJson(m);
  }
  const std::string inner = R"({"count":1,"notes":[{"id":"01A","title":"\u2028"}]})";
  Json written =
      Json{{"content", Json::array()}, {"structuredContent", base::json::Written(inner)}};
  EXPECT_EQ(
      EncodeResult(3, written),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[],"structuredContent":)" + inner + "}}");
}

}  // namespace
}  // namespace palvero::mcpsdk
