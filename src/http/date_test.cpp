/*
 * Checks formatting and parsing against one known instant, so the three accepted layouts must all
 * give the same time point.
 */
#include "http/date.h"

#include <gtest/gtest.h>

namespace palvero::http {
namespace {

TEST(HTTPDate, FormatAndParse) {
  using namespace std::chrono;
  const auto t = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  // The added 999 milliseconds show that the fraction is dropped and not rounded to second 38.
  EXPECT_EQ(FormatHTTPDate(t + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"yesterday", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    // Stops the test on a mismatch, because the comparison below dereferences the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, t) << c.text;
    }
  }
}

}  // namespace
}  // namespace palvero::http
