#include "mcpsdk/schema.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace palvero::mcpsdk {
namespace {

using namespace std::string_literals;

struct NoArgs {};
struct Item {
  std::string title;
  std::string status;
};
struct Args {
  std::string query;
  int64_t limit = 0;
  bool exact = false;
  double weight = 0;
  std::vector<std::string> tags;
  std::vector<Item> items;
  int32_t small = 0;
};
struct Summary {
  std::string id;
  std::string author;
};
struct ListOutput {
  int64_t count = 0;
  std::vector<Summary> notes;
};

const Record<NoArgs>& NoArgsRecord() {
  static const auto* r = new Record<NoArgs>();
  return *r;
}

const Record<Item>& ItemRecord() {
  static const auto* r = &(*new Record<Item>())
                              .Field("title", &Item::title, "one-line title")
                              .Field("status", &Item::status, "todo or done", kOptional);
  return *r;
}

const Record<Args>& ArgsRecord() {
  static const auto* r = &(*new Record<Args>())
                              .Field("query", &Args::query, "words to find")
                              .Field("limit", &Args::limit, "maximum results", kOptional)
                              .Field("exact", &Args::exact, "", kOptional)
                              .Field("weight", &Args::weight, "a factor", kOptional)
                              .Field("tags", &Args::tags, "labels", kOptional)
                              .Field("items", &Args::items, ItemRecord(), "the list", kOptional)
                              .Field("small", &Args::small, "a 32-bit count", kOptional);
  return *r;
}

const Record<Summary>& SummaryRecord() {
  static const auto* r = &(*new Record<Summary>())
                              .Field("id", &Summary::id, "")
                              .Field("author", &Summary::author, "", kOptional);
  return *r;
}

const Record<ListOutput>& ListOutputRecord() {
  static const auto* r = &(*new Record<ListOutput>())
                              .Field("count", &ListOutput::count, "")
                              .Field("notes", &ListOutput::notes, SummaryRecord(), "");
  return *r;
}

TEST(Schema, Bytes) {
  EXPECT_EQ(WriteJson(NoArgsRecord().Schema()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(
      WriteJson(ItemRecord().Schema()),
      R"({"type":"object","properties":{"title":{"type":"string","description":"one-line title"},)"
      R"("status":{"type":"string","description":"todo or done"}},"required":["title"],)"
      R"("additionalProperties":false})");
  EXPECT_EQ(
      WriteJson(ArgsRecord().Schema()),
      R"({"type":"object","properties":{)"
      R"("query":{"type":"string","description":"words to find"},)"
      R"("limit":{"type":"integer","description":"maximum results"},)"
      R"("exact":{"type":"boolean"},)"
      R"("weight":{"type":"number","description":"a factor"},)"
      R"("tags":{"type":"array","description":"labels","items":{"type":"string"}},)"
      R"("items":{"type":"array","description":"the list","items":{"type":"object","properties":{)"
      R"("title":{"type":"string","description":"one-line title"},)"
      R"("status":{"type":"string","description":"todo or done"}},"required":["title"],)"
      R"("additionalProperties":false}},)"
      R"("small":{"type":"integer","description":"a 32-bit count"}},)"
      R"("required":["query"],"additionalProperties":false})");
  EXPECT_EQ(WriteJson(ListOutputRecord().Schema()),
            R"({"type":"object","properties":{"count":{"type":"integer"},"notes":{"type":"array",)"
            R"("items":{"type":"object","properties":{"id":{"type":"string"},"author":{"type":)"
            R"("string"}},"required":["id"],"additionalProperties":false}}},)"
            R"("required":["count","notes"],"additionalProperties":false})");
}

TEST(Record, DecodesGoodArguments) {
  auto args = ArgsRecord().Decode(Json::parse(
      R"({"query":"q","limit":9007199254740993,"exact":true,"weight":2,"tags":["a","b"],)"
      R"("items":[{"title":"t1"},{"title":"t2","status":"done"}],"small":5.0})"));
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(args->query, "q");
  EXPECT_EQ(args->limit, 9007199254740993);  // not a double's neighbour
  EXPECT_TRUE(args->exact);
  EXPECT_EQ(args->weight, 2.0);
  EXPECT_EQ(args->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(args->items.size(), 2u);
  EXPECT_EQ(args->items[1].title, "t2");
  EXPECT_EQ(args->items[1].status, "done");
  EXPECT_EQ(args->small, 5);

  // Absent optional fields keep their defaults; no arguments at all is the empty object.
  auto minimal = ArgsRecord().Decode(Json::parse(R"({"query":""})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->limit, 0);
  EXPECT_TRUE(minimal->items.empty());
  EXPECT_TRUE(NoArgsRecord().Decode(nullptr));
}

TEST(Record, RefusesBadArguments) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", R"(missing required property "query")"},
      {R"([])", "expected object, got array"},
      {R"("q")", "expected object, got string"},
      {R"({"query":"q","extra":1})", R"(unexpected property "extra")"},
      {R"({"query":1})", R"(property "query": expected string, got integer)"},
      {R"({"query":null})", R"(property "query": expected string, got null)"},
      {R"({"query":"q","limit":"5"})", R"(property "limit": expected integer, got string)"},
      {R"({"query":"q","limit":1.5})", R"(property "limit": expected integer, got number)"},
      {R"({"query":"q","limit":9223372036854775808})", R"(property "limit": integer out of range)"},
      {R"({"query":"q","limit":1e300})", R"(property "limit": integer out of range)"},
      {R"({"query":"q","small":2147483648})", R"(property "small": integer out of range)"},
      {R"({"query":"q","exact":"yes"})", R"(property "exact": expected boolean, got string)"},
      {R"({"query":"q","weight":"x"})", R"(property "weight": expected number, got string)"},
      {R"({"query":"q","tags":"a"})", R"(property "tags": expected array, got string)"},
      {R"({"query":"q","tags":["a",2]})", R"(property "tags[1]": expected string, got integer)"},
      {R"({"query":"q","items":[{"title":"t"},{}]})",
       R"(missing required property "items[1].title")"},
      {R"({"query":"q","items":[{"title":"t","who":"x"}]})",
       R"(unexpected property "items[0].who")"},
      {R"({"query":"q","items":[5]})", R"(property "items[0]": expected object, got integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto args = ArgsRecord().Decode(Json::parse(c.json));
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().message(), c.error);
  }
}

TEST(Record, EncodeLeavesOutEmptyOptionalFields) {
  ListOutput out{2, {{"01A", "ann"}, {"01B", ""}}};
  EXPECT_EQ(WriteJson(ListOutputRecord().Encode(out)),
            R"({"count":2,"notes":[{"id":"01A","author":"ann"},{"id":"01B"}]})");
  // Required lists are written even when empty.
  EXPECT_EQ(WriteJson(ListOutputRecord().Encode(ListOutput{})), R"({"count":0,"notes":[]})");
  Args args;
  args.query = "q";
  args.limit = -9007199254740993;
  EXPECT_EQ(WriteJson(ArgsRecord().Encode(args)), R"({"query":"q","limit":-9007199254740993})");
}

// Texts a writer of its own gets wrong first: escapes, controls, non-ASCII, invalid UTF-8, the
// two line separators JSON passes but scripts do not, and what HTML escaping would change.
const std::vector<std::string>& AwkwardTexts() {
  static const auto* texts = new std::vector<std::string>{
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      "nul \0 one \x01 us \x1f del \x7f"s,
      "caf\u00e9 \u65e5\u672c \U0001F600",
      "bad \xff \xc3 end \xe2\x82",
      "sep \u2028 para \u2029",
      "<script>&amp;</script>",
  };
  return *texts;
}

TEST(Record, WriteGivesTheBytesOfEncode) {
  std::vector<Args> cases;
  cases.push_back(Args{});  // every optional field left out
  Args full;
  full.query = "q";
  full.limit = INT64_MIN;
  full.exact = true;
  full.weight = 1e-7;
  full.tags = {"", "two"};
  full.items = {{"t", ""}, {"", "done"}, {}};
  full.small = INT32_MAX;
  cases.push_back(full);
  for (const std::string& text : AwkwardTexts()) {
    Args a;
    a.query = text;
    a.tags = {text, text};
    a.items = {{text, text}};
    a.weight = -2.5;
    cases.push_back(a);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ArgsRecord().Write(cases[i]), WriteJson(ArgsRecord().Encode(cases[i]))) << i;
  }
  // A long list of records, whose room is reserved after its first item.
  ListOutput list;
  for (size_t i = 0; i < 500; ++i) {
    const std::string& text = AwkwardTexts()[i % AwkwardTexts().size()];
    list.notes.push_back({text + std::to_string(i), i % 3 == 0 ? "" : text});
  }
  list.count = static_cast<int64_t>(list.notes.size());
  EXPECT_EQ(ListOutputRecord().Write(list), WriteJson(ListOutputRecord().Encode(list)));
  EXPECT_EQ(ListOutputRecord().Write(ListOutput{}), R"({"count":0,"notes":[]})");
  EXPECT_EQ(NoArgsRecord().Write(NoArgs{}), "{}");
}

}  // namespace
}  // namespace palvero::mcpsdk
