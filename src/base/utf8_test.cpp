#include "base/utf8.h"

#include <gtest/gtest.h>

namespace palvero::base {
namespace {

TEST(ToLowerSimpleTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ASCII Only 123", "ascii only 123"},
      {"ÄÖÜ ÀÉÎ", "äöü àéî"},
      {"ΣΑΣ", "σασ"},  // no final-sigma rule: each letter alone
      {"İstanbul", "istanbul"},
      {"ǅ", "ǆ"},  // a title-case letter
      {"ẞ", "ß"},
      {"Ⅻ", "ⅻ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"𐐀", "𐐨"},          // outside the basic plane
      {"ß ı ǆ", "ß ı ǆ"},  // already lower case
      {"日本語", "日本語"},
      {"\xff"
       "A\xc3",
       "\xff"
       "a\xc3"},  // invalid bytes kept, as they are
      {"\xc0\xaf"
       "B",
       "\xc0\xaf"
       "b"},  // an overlong form is invalid bytes too
      {"\xef\xbf\xbd"
       "C",
       "\xef\xbf\xbd"
       "c"},  // a real U+FFFD stays what it is
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerSimple(c.in), c.want) << c.in;
}

TEST(ToLowerSimpleTest, InvalidBytesReplacedOneByOne) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xff"
       "A\xc3",
       "\uFFFD"
       "a\uFFFD"},
      {"\xc0\xaf"
       "B",
       "\uFFFD\uFFFD"
       "b"},  // each byte of an overlong form
      {"\xef\xbf\xbd"
       "C",
       "\uFFFD"
       "c"},
      {"ÄB", "äb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerSimple(c.in, InvalidBytes::kReplace), c.want) << c.in;
  }
}

}  // namespace
}  // namespace palvero::base
