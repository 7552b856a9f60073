#include "gateway/tools.h"

#include "gtest/gtest.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using mcpsdk::Tool;

TEST(PermissiveSchemaTest, OpensObjectSchemasOnly) {
  struct Case {
    const char* name;
    Json schema;
    Json want;
  } cases[] = {
      {"closed object", Json::parse(R"({"type":"object","additionalProperties":false})"),
       Json::parse(R"({"type":"object","additionalProperties":true})")},
      {"object without the key", Json::parse(R"({"type":"object","properties":{}})"),
       Json::parse(R"({"type":"object","properties":{},"additionalProperties":true})")},
      {"another type", Json::parse(R"({"type":"string"})"), Json::parse(R"({"type":"string"})")},
      {"type not a text", Json::parse(R"({"type":["object"]})"),
       Json::parse(R"({"type":["object"]})")},
      {"not an object", Json::array(), Json::array()},
      {"none", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t{.name = "t", .description = "d", .input_schema = c.schema};
    Tool got = permissiveSchema(t);
    EXPECT_EQ(got.input_schema, c.want);
    EXPECT_EQ(got.description, "d");
    EXPECT_EQ(t.input_schema, c.schema) << "the original is left alone";
  }
}

TEST(SameToolTest, ComparesDescriptionAndSchemaOnly) {
  const Tool base{.name = "t",
                  .description = "reads a note",
                  .input_schema = Json::parse(R"({"type":"object","properties":{"a":{},"b":{}}})")};
  struct Case {
    const char* name;
    std::function<void(Tool&)> change;
    bool same;
  } cases[] = {
      {"identical", [](Tool&) {}, true},
      {"schema keys in another order",
       [](Tool& t) {
         t.input_schema = Json::parse(R"({"properties":{"b":{},"a":{}},"type":"object"})");
       },
       true},
      {"title, output schema and annotations differ",
       [](Tool& t) {
         t.title = "x";
         t.output_schema = Json{{"type", "object"}};
         t.annotations = Json{{"readOnlyHint", true}};
       },
       true},
      {"description differs", [](Tool& t) { t.description += " "; }, false},
      {"schema differs", [](Tool& t) { t.input_schema["properties"]["c"] = Json::object(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool other = base;
    c.change(other);
    EXPECT_EQ(sameTool(base, other), c.same);
  }
}

TEST(ValidateServerURLTest, Cases) {
  const std::string parts =
      "server_url must have a host and no user information, query, or fragment";
  const std::string scheme = "server_url scheme must be http, https or tailnet";
  struct Case {
    const char* url;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {"http://127.0.0.1:7070", ""},
      {" https://palvero.example/base/ ", ""},
      {"tailnet://palvero-server", ""},
      {"TAILNET://palvero-server:7070", ""},
      {"ftp://files.example", scheme},
      {"palvero.example", scheme},
      {"http://user@palvero.example", parts},
      {"http://user:secret@palvero.example", parts},
      {"http://palvero.example/?token=x", parts},
      {"http://palvero.example/#top", parts},
      {"http:///no-host", parts},
      {"http://exa mple", "parse server_url: invalid character \" \" in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = validateServerURL(c.url);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
}

TEST(RemoteMCPEndpointTest, Cases) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:7070", "http://127.0.0.1:7070/mcp"},
      {"https://palvero.example/", "https://palvero.example/mcp"},
      {" https://palvero.example/base// ", "https://palvero.example/base/mcp"},
      {"tailnet://palvero-server", "http://palvero-server/mcp"},
      {"TAILNET://Palvero-Server:7070/p", "http://Palvero-Server:7070/p/mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteMCPEndpoint(c.url), c.want) << c.url;
}

TEST(LocalToolsTest, TheTenOwnNames) {
  EXPECT_EQ(kLocalToolNames.size(), 10u);
  EXPECT_TRUE(IsLocalTool("convoq_join"));
  EXPECT_TRUE(IsLocalTool("convoq_read_file"));
  EXPECT_FALSE(IsLocalTool("convoq_read_note"));
  EXPECT_FALSE(IsLocalTool("Convoq_join"));
}

}  // namespace
}  // namespace palvero::gateway
