#include "workspace/frontmatter.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace palvero::workspace {
namespace {

TEST(ParseFrontmatter, Documents) {
  struct Case {
    std::string name;
    std::string doc;
    Fields fields;
    std::string body;
    std::string error;  // empty when the document reads
  };
  const Case cases[] = {
      {"empty", "", {}, "", ""},
      {"no front matter", "# Title\ntext\n", {}, "# Title\ntext\n", ""},
      {"only dashes, no line break", "---", {}, "---", ""},
      {"opening line with a trailing space", "--- \nk: v\n---\n", {}, "--- \nk: v\n---\n", ""},
      {"plain", "---\nk: v\n---\nbody\n", {{"k", "v"}}, "body\n", ""},
      {"windows line endings",
       "---\r\nk: v\r\nother: 'x'\r\n---\r\nbody\r\nmore\r\n",
       {{"k", "v"}, {"other", "x"}},
       "body\r\nmore\r\n",
       ""},
      {"closing line last, no line break", "---\nk: v\n---", {{"k", "v"}}, "", ""},
      {"empty block", "---\n---\nbody", {}, "body", ""},
      {"indented, comments, blank lines, url",
       "---\n  k: v\n# c\n\nurl: http://x:1/y\n---\n",
       {{"k", "v"}, {"url", "http://x:1/y"}},
       "",
       ""},
      {"never closes", "---\nk: v\n", {}, "", "invalid frontmatter: missing closing delimiter"},
      {"opening line only", "---\n", {}, "", "invalid frontmatter: missing closing delimiter"},
      {"list item", "---\n- item\n---\n", {}, "", "invalid frontmatter: line 1 must be key: value"},
      {"colon first", "---\n: v\n---\n", {}, "", "invalid frontmatter: line 1 must be key: value"},
      {"key with a space, numbered past blank and comment lines",
       "---\n\n# c\na b: c\n---\n",
       {},
       "",
       "invalid frontmatter: line 3 has invalid key \"a b\""},
      {"key with a dot",
       "---\na.b: c\n---\n",
       {},
       "",
       "invalid frontmatter: line 1 has invalid key \"a.b\""},
      {"repeated key",
       "---\na: 1\na: 2\n---\n",
       {},
       "",
       "invalid frontmatter: line 2 duplicates key \"a\""},
      {"bad value",
       "---\nok: 1\na: \"x\" # c\n---\n",
       {},
       "",
       "invalid frontmatter: line 2: invalid double-quoted scalar"},
  };
  for (const Case& c : cases) {
    auto got = ParseFrontmatter(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidFrontmatter)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->fields, c.fields) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
  }
}

TEST(DecodeYAMLScalar, Values) {
  struct Case {
    std::string in;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a # b", "a", ""},
      {"a\t# b", "a", ""},
      {"a#b", "a#b", ""},
      {"#a", "#a", ""},
      {"http://h:1/p#frag", "http://h:1/p#frag", ""},
      {"'it''s'", "it's", ""},
      {"'a'b'", "a'b", ""},
      {"''", "", ""},
      {"' # not a comment '", " # not a comment ", ""},
      {"'", "", "invalid single-quoted scalar"},
      {"'abc", "", "invalid single-quoted scalar"},
      {"\"a\\nb\"", "a\nb", ""},
      {"\"\\x41\\u00e9\\U0001F600\\101\\t\\\\\\\"\"",
       "A\xc3\xa9\xf0\x9f\x98\x80"
       "A\t\\\"",
       ""},
      {"\"\\a\\b\\f\\v\\r\"", "\a\b\f\v\r", ""},
      {"\"\"", "", ""},
      {"\"a\\'b\"", "", "invalid double-quoted scalar"},
      {"\"a\\q\"", "", "invalid double-quoted scalar"},
      {"\"a\" # c", "", "invalid double-quoted scalar"},
      {"\"a\"b\"", "", "invalid double-quoted scalar"},
      {"\"unterminated", "", "invalid double-quoted scalar"},
      {"\"", "", "invalid double-quoted scalar"},
      {"\"\\ud800\"", "", "invalid double-quoted scalar"},
      {"\"\\400\"", "", "invalid double-quoted scalar"},
      {"\"\\x4\"", "", "invalid double-quoted scalar"},
  };
  for (const Case& c : cases) {
    auto got = decodeYAMLScalar(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Values written double-quoted by our writers (the binding) read back unchanged.
TEST(DecodeYAMLScalar, ReadsWhatQuoteWrites) {
  const std::string values[] = {"plain",
                                "",
                                "with \"quotes\" and \\",
                                "tab\tnl\nnul" + std::string(1, '\0'),
                                "caf\xc3\xa9 \xe2\x80\xa8",
                                "bad \xff byte",
                                "# hash",
                                "'single'"};
  for (const std::string& v : values) {
    auto got = decodeYAMLScalar(base::Quote(v));
    ASSERT_TRUE(got) << base::Quote(v);
    EXPECT_EQ(*got, v) << base::Quote(v);
  }
}

}  // namespace
}  // namespace palvero::workspace
