#include "catalog/catalog.h"

#include "gtest/gtest.h"
#include "testing/temp_dir.h"
#include "tooldefs/tooldefs.h"
#include "workspace/names.h"

namespace palvero::catalog {
namespace {

using mcpsdk::Json;
using mcpsdk::Tool;

constexpr char kServer[] = "http://127.0.0.1:7070";

Tool Named(std::string name, std::string description = "") {
  return Tool{.name = std::move(name),
              .description = std::move(description),
              .input_schema = Json{{"type", "object"}}};
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.path().empty()); }
  std::string ServerFile() const { return *Path(home_.path(), kServer); }
  std::string LatestFile() const { return home_ / "catalog/latest.json"; }
  testing::TempDir home_;
};

TEST_F(CatalogTest, PathsAreNamedByServerKey) {
  EXPECT_EQ(*Path(home_.path(), ""), LatestFile());
  // Spellings of one server share one file.
  EXPECT_EQ(*Path(home_.path(), "HTTP://127.0.0.1:7070/"), ServerFile());
  EXPECT_EQ(ServerFile(), home_ / ("catalog/" + *workspace::ServerKey(kServer) + ".json"));
  auto bad = Path(home_.path(), "http://exa mple");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), workspace::ServerKey("http://exa mple").error().message());
}

TEST_F(CatalogTest, SavedFilesHaveTheirExactForm) {
  Tool a = Named("a_tool");
  a.title = "A";
  a.output_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  a.annotations = Json{{"readOnlyHint", true}};
  a.extra =
      Json{{"icons", Json::array({Json{{"src", "x"}}})}, {"_meta", Json{{"k", "v"}}}, {"other", 1}};
  Tool b = Named("b_tool", "B <x> & y");
  b.input_schema =
      Json::parse(R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"integer"}},)"
                  R"("additionalProperties":true})");
  const std::vector<Tool> given = {b, a};
  ASSERT_TRUE(Save(home_.path(), kServer, given));

  const std::string want = R"([
  {
    "_meta": {
      "k": "v"
    },
    "annotations": {
      "readOnlyHint": true
    },
    "inputSchema": {
      "type": "object"
    },
    "name": "a_tool",
    "outputSchema": {
      "properties": {},
      "type": "object"
    },
    "title": "A",
    "icons": [
      {
        "src": "x"
      }
    ]
  },
  {
    "description": "B \u003cx\u003e \u0026 y",
    "inputSchema": {
      "additionalProperties": true,
      "properties": {
        "a": {
          "type": "integer"
        },
        "z": {
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "b_tool"
  }
])";
  EXPECT_EQ(testing::TempDir::ReadPath(ServerFile()), want);
  EXPECT_EQ(testing::TempDir::ReadPath(LatestFile()), want);
  EXPECT_EQ(Names(given), (std::vector<std::string>{"b_tool", "a_tool"})) << "caller's order kept";
  EXPECT_EQ(testing::TempDir::Mode(ServerFile()), 0600);
  EXPECT_EQ(testing::TempDir::Mode(LatestFile()), 0600);
  EXPECT_EQ(testing::TempDir::Mode(home_ / "catalog"), 0700);

  // What was saved is what the next start reads back, the unknown member dropped.
  auto loaded = Load(home_.path(), kServer);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(Names(*loaded), (std::vector<std::string>{"a_tool", "b_tool"}));
  const Tool& la = (*loaded)[0];
  EXPECT_EQ(la.title, "A");
  EXPECT_EQ(la.annotations, a.annotations);
  EXPECT_EQ(la.extra, (Json{{"_meta", Json{{"k", "v"}}}, {"icons", a.extra["icons"]}}));
  EXPECT_EQ((*loaded)[1].description, "B <x> & y");
}

TEST_F(CatalogTest, AnEmptyListIsNull) {
  ASSERT_TRUE(Save(home_.path(), kServer, {}));
  EXPECT_EQ(testing::TempDir::ReadPath(ServerFile()), "null");
  EXPECT_EQ(testing::TempDir::ReadPath(LatestFile()), "null");
  auto start = Startup(home_.path(), kServer);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->source, kSourceBaseline);
}

TEST_F(CatalogTest, LoadKeepsOnlyValidRecords) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;  // empty: an error
    std::string want_err;           // a part of it
  } cases[] = {
      {"valid records in file order",
       R"([{"name":"b","inputSchema":{}},{"name":"a","inputSchema":{"type":"object"}}])",
       {"b", "a"}},
      {"null schema dropped, neighbours kept",
       R"([{"name":"a","inputSchema":{}},{"name":"b","inputSchema":null},null,)"
       R"({"name":"c","inputSchema":{},"unknown":[1]}])",
       {"a", "c"}},
      {"empty array", "[]", {}, "cached tool catalog is empty"},
      {"null", "null", {}, "cached tool catalog is empty"},
      {"no names or schemas",
       R"([{"inputSchema":{}},{"name":""},{"name":"x"}])",
       {},
       "cached tool catalog is empty"},
      {"not JSON", "[{", {}, "decode tool catalog " + ServerFile() + ": invalid JSON"},
      {"not a list",
       R"({"name":"a"})",
       {},
       "decode tool catalog " + ServerFile() + ": not a JSON array of tool records"},
      {"a record that is no object",
       R"([{"name":"a","inputSchema":{}},7])",
       {},
       "tool record 1 is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir::WritePath(ServerFile(), c.file);
    auto got = Load(home_.path(), kServer);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.want_err), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Names(*got), c.want);
    }
  }
}

TEST_F(CatalogTest, StartupTakesTheFirstUsableSource) {
  const std::string valid_server = R"([{"name":"from_server","inputSchema":{}}])";
  const std::string valid_latest = R"([{"name":"from_latest","inputSchema":{}}])";
  struct Case {
    const char* name;
    std::string server_url;
    std::optional<std::string> server_file, latest_file;
    std::string_view source;
    std::string first;  // the first tool's name
  } cases[] = {
      {"no files at all", kServer, std::nullopt, std::nullopt, kSourceBaseline,
       "convoq_list_notes"},
      {"the server's own cache", kServer, valid_server, valid_latest, kSourceServerCache,
       "from_server"},
      {"server cache empty", kServer, "[]", valid_latest, kSourceLatestCache, "from_latest"},
      {"server cache null", kServer, "null", valid_latest, kSourceLatestCache, "from_latest"},
      {"server cache of invalid records only", kServer, R"([{"name":"x"},{"inputSchema":{}}])",
       valid_latest, kSourceLatestCache, "from_latest"},
      {"server cache damaged", kServer, "{{", valid_latest, kSourceLatestCache, "from_latest"},
      {"unbound project skips the server cache", "", valid_server, valid_latest, kSourceLatestCache,
       "from_latest"},
      {"a server URL without a key", "http://exa mple", valid_server, valid_latest,
       kSourceLatestCache, "from_latest"},
      {"latest damaged too", kServer, "[]", "[", kSourceBaseline, "convoq_list_notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    auto write = [&](const std::optional<std::string>& content, const std::string& url) {
      if (content) testing::TempDir::WritePath(*Path(home.path(), url), *content);
    };
    write(c.server_file, kServer);
    write(c.latest_file, "");
    auto got = Startup(home.path(), c.server_url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->source, c.source);
    ASSERT_FALSE(got->tools.empty());
    EXPECT_EQ(got->tools.front().name, c.first);
  }
}

TEST(CatalogBaselineTest, IsTheServerToolTableWithItsSchemas) {
  auto base = Baseline();
  ASSERT_TRUE(base) << base.error().message();
  auto defs = tooldefs::All();
  ASSERT_EQ(base->size(), 25u);
  ASSERT_EQ(base->size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    const Tool& t = (*base)[i];
    EXPECT_EQ(t.name, defs[i].Name);
    EXPECT_EQ(t.description, defs[i].Description);
    // The very schema the server derives from the same argument record.
    EXPECT_EQ(t.input_schema, defs[i].Input->Schema()) << t.name;
    EXPECT_TRUE(t.output_schema.is_null()) << t.name;
  }
}

}  // namespace
}  // namespace palvero::catalog
