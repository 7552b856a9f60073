#include "base/strings.h"

#include <gtest/gtest.h>

namespace palvero::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Strings, CaseAndTrim) {
  EXPECT_EQ(TrimASCII(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(TrimASCII("   "), "");
  // Only ASCII white space goes: a no-break space is kept.
  EXPECT_EQ(TrimASCII("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(ToLowerASCII("AbC-Ä"), "abc-Ä");
  EXPECT_EQ(ToUpperASCII("aBc-é"), "ABC-é");
  EXPECT_TRUE(EqualFoldASCII("Claude-Code", "claude-CODE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

TEST(Strings, TrimCutsets) {
  struct Case {
    std::string_view in, cutset, both, right;
  } cases[] = {
      {"__a-b.__", "_-.", "a-b", "__a-b"},
      {"abc", "_", "abc", "abc"},
      {"____", "_", "", ""},
      {"", "_", "", ""},
      {"c2Vy==", "=", "c2Vy", "c2Vy"},
      {"/x/y//", "/", "x/y", "/x/y"},
      {"ab", "", "ab", "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.both) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right) << c.in;
  }
}

TEST(Strings, Split) {
  struct Case {
    std::string_view s, sep;
    Strings want;
  } cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",a,", ",", {"", "a", ""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"aé", "", {"a", "é"}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " by " << c.sep;
}

TEST(Strings, FieldsAndJoin) {
  EXPECT_EQ(Fields("  a \t b\nc  "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \n "), Strings{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"x"}, ","), "x");
}

TEST(Strings, ReplaceAllAndContains) {
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");  // no overlapping matches
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ReplaceAll("a/b", "/", ""), "ab");
  EXPECT_TRUE(Contains("hello", "ell"));
  EXPECT_TRUE(Contains("hello", ""));
  EXPECT_FALSE(Contains("hello", "world"));
}

TEST(Strings, ParseInt) {
  struct Case {
    std::string_view s;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"+7", true, 7},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
      {"--1", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(ParseInt(c.s, got), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.s;
    } else {
      EXPECT_EQ(got, -1) << "output changed on failure: " << c.s;
    }
  }
}

TEST(Strings, ParseUint) {
  struct Case {
    std::string_view s;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"", false, 0},
      {"12a", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t got = 0;
    EXPECT_EQ(ParseUint(c.s, got), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.s;
    }
  }
}

}  // namespace
}  // namespace palvero::base
