/*
 * Runs tables of inputs through the decoders, the encoders and the log escaping. Failing escapes
 * are checked for the error as well as its text, and encoded values are decoded again to show that
 * nothing is lost.
 */
#include "http/escape.h"

#include <gtest/gtest.h>

namespace palvero::http {
namespace {

// The failing rows cover a bad digit in either position and a '%' with one or no characters after
// it. The expected NUL is built with an explicit length, since a plain C string would end before
// it.
TEST(PathUnescape, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"/plain/path", true, "/plain/path"},
      {"/a%20b", true, "/a b"},
      {"/a%2Fb", true, "/a/b"},  // decoded; callers that care look at raw_path
      {"/a+b", true, "/a+b"},    // plus means plus in a path
      {"%e2%82%ac", true, "\xe2\x82\xac"},
      {"%00", true, std::string(1, '\0')},
      {"/bad%zz", false, ""},
      {"/short%4", false, ""},
      {"/end%", false, ""},
      {"%g0", false, ""},
  };
  for (const auto& c : cases) {
    auto got = PathUnescape(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // The message quotes the three bytes from the '%' on, not the whole input.
  EXPECT_EQ(PathUnescape("/bad%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");  // plus is a space in a query
}

// The literal with \xfe is split in two because the 'b' of "bytes" is a hex digit and would be
// read as part of the escape. The input with a NUL gives its length for the same reason as in the
// path cases.
TEST(LogSafe, NoRequestTextEndsALogLine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/api/v1/workspaces/main/snapshot", "/api/v1/workspaces/main/snapshot"},
      {"/x\r\n12:00:00 INFO forged", "/x\\r\\n12:00:00 INFO forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},  // C1 NEL, as UTF-8
      {"bad\xff\xfe"
       "bytes",
       "bad\\xff\\xfebytes"},  // not UTF-8
      {"a\\nb", "a\\\\nb"},    // a backslash of the request's own
      {"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd"},  // kept
  };
  for (const auto& c : cases) {
    const std::string got = LogSafe(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Checks the property itself, apart from the expected strings: no raw CR, LF or NUL is left.
    // The set needs the length 3 to include its NUL.
    EXPECT_EQ(got.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << c.in;
  }
}

// The two expected columns differ just where the modes do: a space, and the characters '=', '&'
// and '+' that a path segment keeps.
TEST(Escape, QueryAndPath) {
  struct Case {
    std::string in;
    std::string query;
    std::string path;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"k=v&x+y", "k%3Dv%26x%2By", "k=v&x+y"},
      {"~team/plan.md", "~team%2Fplan.md", "~team%2Fplan.md"},
      {"\xe2\x82\xac%", "%E2%82%AC%25", "%E2%82%AC%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // What we escape comes back unchanged.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value(), c.in);
    // An encoder must be paired with its own decoder: PathUnescape would leave the '+' of a
    // query-encoded "a+b" as it is.
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value(), c.in);
  }
}

}  // namespace
}  // namespace palvero::http
