/*
 * Pins the exact bytes of the JSON writer and the results of the parser, mostly through tables of
 * an input and the text wanted for it. Expected strings are written out by hand and not taken from
 * the library's dump(), whose form differs. Several cases sit on both sides of a limit: the float
 * ranges for exponent form, the ends of the 64-bit integers and the nesting depth. Tests that look
 * into a parsed value first assert that the parse succeeded.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace palvero::base::json {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

// Covers each short escape, control characters with and without one, and invalid UTF-8. 0x7f is
// expected unescaped, as only controls below 0x20 are escaped. The "s" suffix on "a\0b" matters:
// without it the string would end at the zero byte.
TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    bool html;
    std::string_view want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"\"\\/", true, R"("\"\\/")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, true, "\"\\u0001\\u001f\x7f\""},
      {"a\0b"s, true, R"("a\u0000b")"},
      {"<a href='x'>&</a>", true, R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"<&>", false, R"("<&>")"},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"é€😀\uFFFD", true, "\"é€😀\uFFFD\""},
      // Each invalid byte on its own, a valid character between them kept.
      {"a\xff\xfe"
       "é\xc3",
       true, R"("a\ufffd\ufffdé\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // an overlong "/"
  };
  for (const auto& c : cases) {
    // Each case goes through the bare string function and through a whole value, so the two ways
    // in cannot drift apart.
    EXPECT_EQ(QuoteString(c.in, c.html), c.want) << c.in;
    EXPECT_EQ(Write(ordered_json(c.in), {.escape_html = c.html}), c.want) << c.in;
  }
}

// Pairs on the edges fix where the form changes: 1e20 is written in full and 1e21 with an
// exponent, 0.000001 in full and 1e-7 with an exponent. The float 1.0 becomes "1", so reading it
// back gives an integer.
TEST(JsonWrite, Numbers) {
  struct Case {
    ordered_json v;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.v), c.want) << c.v.dump();
}

TEST(JsonWrite, CompactAndIndented) {
  ordered_json v = {{"zeta", 1},
                    {"alpha", ordered_json::array({true, nullptr, "x"})},
                    {"empty_obj", ordered_json::object()},
                    {"empty_arr", ordered_json::array()},
                    {"nested", {{"k", ordered_json::array({ordered_json::object()})}}}};
  // "zeta" stays before "alpha": an ordered_json is written in insertion order.
  EXPECT_EQ(Write(v), R"({"zeta":1,"alpha":[true,null,"x"],"empty_obj":{},"empty_arr":[],)"
                      R"("nested":{"k":[{}]}})");
  // Empty containers stay on one line even as members, and the innermost {} sits at depth 3, hence
  // its six spaces.
  EXPECT_EQ(Write(v, {.indent = 2, .trailing_newline = true}),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // An empty root takes no line break at all, whatever the indent.
  EXPECT_EQ(Write(ordered_json::object(), {.indent = 4}), "{}");
  EXPECT_EQ(Write(ordered_json({{"a", {{"b", 1}}}}), {.indent = 4}),
            "{\n    \"a\": {\n        \"b\": 1\n    }\n}");
  // Keys are escaped like values.
  EXPECT_EQ(Write(ordered_json({{"<k\n>", "v"}})), R"({"\u003ck\n\u003e":"v"})");
}

// The order comes from the value, not the writer: a plain json object holds its keys sorted, so
// inserting b before a makes no difference.
TEST(JsonWrite, PlainObjectsSortKeys) {
  nlohmann::json v = {{"b", 1}, {"a", 2}, {"c", {{"y", 1}, {"x", 2}}}};
  EXPECT_EQ(Write(v), R"({"a":2,"b":1,"c":{"x":2,"y":1}})");
}

// The first case nests an object in an array in an object, so the sort has to pass through the
// array to reach "z" and "y". The [3,1,2] case would fail if array items were sorted as well.
TEST(JsonSortedKeys, EveryDepthSortedArraysKept) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"({"b":1,"a":{"d":[{"z":0,"y":1},3],"c":null}})",
       R"({"a":{"c":null,"d":[{"y":1,"z":0},3]},"b":1})"},
      {R"([{"b":1,"a":2},{"a":1}])", R"([{"a":2,"b":1},{"a":1}])"},
      {R"([3,1,2])", R"([3,1,2])"},
      {R"("text")", R"("text")"},
      {R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    // Ends the test on a failed parse, before the result is dereferenced below.
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(Write(SortedKeys(*v)), c.want) << c.in;
  }
}

TEST(JsonParse, KeepsOrderAndIntegers) {
  auto v = Parse(R"({"z":1,"a":-9223372036854775808,"u":18446744073709551615,)"
                 R"("f":1.5,"big":12345678901234567,"s":"\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_EQ((*v)["a"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  // This number is above the signed maximum, so it shows that the unsigned kind is kept and not
  // turned into a float.
  EXPECT_EQ((*v)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // The number is odd and above 2^53 (9007199254740992), where doubles can hold only even
  // integers.
  EXPECT_EQ((*v)["big"].get<int64_t>(), 12345678901234567);  // not rounded by a double
  EXPECT_EQ((*v)["s"].get<std::string>(), "é😀");
  EXPECT_EQ(Write(*v), R"({"z":1,"a":-9223372036854775808,"u":18446744073709551615,)"
                       R"("f":1.5,"big":12345678901234567,"s":"é😀"})");
}

// Mixes text that ends too early, wrong tokens, content after a complete value, invalid UTF-8 and
// a number with a leading zero.
TEST(JsonParse, Errors) {
  for (std::string_view bad : {
           "",
           "{",
           "{\"a\":}",
           "[1,]",
           "tru",
           "{} x",
           "{'a':1}",
           "\"\xff\"",
           "[1] [2]",
           "01",
       }) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    const std::string& msg = v.error().message();
    // Finding the prefix at position 0 means the message starts with it; the next check shows that
    // the library's own tag was cut out after it.
    EXPECT_EQ(msg.rfind("invalid JSON: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
  }
  auto v = Parse("{\"a\":}");
  ASSERT_FALSE(v.has_value());
  // The position survives the cutting of the tag. Column 6 is the "}" standing where a value
  // should be.
  EXPECT_NE(v.error().message().find("line 1, column 6"), std::string::npos) << v.error().message();
}

// Exactly 1000 levels pass and 1001 are refused. The refusal message is the depth check's own, so
// the text did not get as far as the library's parser.
TEST(JsonParse, Depth) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  auto deep = Parse(ok);
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_EQ(Write(*deep).size(), ok.size());

  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  auto refused = Parse(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid JSON: exceeded max depth");

  // Brackets inside strings, escaped quotes included, do not count.
  const std::string in_string = "[\"\\\"" + std::string(20000, '[') + "\"]";
  // If the scan took the escaped quote for the end of the string, the 20000 brackets after it
  // would count and the text would be refused.
  EXPECT_TRUE(Parse(in_string).has_value());
}

TEST(JsonWrite, DeepValuesBuiltInCode) {
  // The writer keeps its own stack: a value far deeper than any parsed one still writes.
  ordered_json v = ordered_json::array();
  // Moving v wraps the old value without copying it; a copy would recurse through all the levels
  // built so far.
  for (int i = 0; i < 100000; ++i) v = ordered_json::array({std::move(v)});
  const std::string text = Write(v);
  // The first empty array and 100000 wrappings make 100001 levels, with two brackets each.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

// Text written already is copied as it is wherever it sits; other binary values stay null.
// Append adds to what the buffer holds.
TEST(JsonWrite, WrittenTextAndAppend) {
  const std::string inner = R"({"k":["\u2028",1]})";
  ordered_json v = {{"a", Written(inner)},
                    {"b", ordered_json::array({Written("7"), ordered_json::binary({1, 2})})}};
  EXPECT_EQ(Write(v), R"({"a":)" + inner + R"(,"b":[7,null]})");
  // The inserted text stays compact while everything around it is indented.
  EXPECT_EQ(Write(v, {.indent = 2}),
            "{\n  \"a\": " + inner + ",\n  \"b\": [\n    7,\n    null\n  ]\n}");
  ASSERT_NE(WrittenText(v["a"]), nullptr);
  EXPECT_EQ(WrittenText(v["b"][1]), nullptr);
  EXPECT_EQ(WrittenText(ordered_json("x")), nullptr);

  std::string out = "x=";
  Append(out, ordered_json{{"s", "<\n>"}}, {.escape_html = false});
  AppendQuoted(out, "<\xff>");
  // The buffer's "x=" survives. Append was told to leave "<" and ">" alone, while AppendQuoted
  // escapes them by default.
  EXPECT_EQ(out, R"(x={"s":"<\n>"}"\u003c\ufffd\u003e")");
}

}  // namespace
}  // namespace palvero::base::json
