/*
 * Checks the wire functions on literal inputs and compares replies byte for byte. The parsers run
 * over tables of cases, with the input added to the failure message so that a failing row can be
 * told apart; the writers are compared with complete expected strings.
 */
#include "httpd/wire.h"

#include <gtest/gtest.h>

namespace palvero::httpd {
namespace {

TEST(ParseDecimal, Cases) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {" \t42\t ", 42},
      {"007", 7},
      {"9999999999999999999", 9999999999999999999u},  // 19 digits
      {"10000000000000000000", std::nullopt},         // 20 digits
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << c.in;
}

// The list covers blanks around an element, letter case and empty elements. Whole elements are
// compared and quotes are not removed, so "closed" and a quoted "close" both fail to match.
TEST(HasToken, Cases) {
  struct Case {
    std::string list;
    bool has;
  } cases[] = {
      {"close", true},     {"Close", true},      {"keep-alive, close", true},
      {" close ,x", true}, {"\tCLOSE\t", true},  {"keep-alive", false},
      {"closed", false},   {"clo se", false},    {"", false},
      {"x,,close", true},  {"\"close\"", false}, {"upgrade,keep-alive", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.list, "close"), c.has) << c.list;
}

TEST(SplitTarget, Forms) {
  struct Case {
    std::string target;
    std::string method;
    bool ok;
    std::string path;
    std::string query;
  } cases[] = {
      {"/", "GET", true, "/", ""},
      {"/a/b?x=1&y", "GET", true, "/a/b", "x=1&y"},
      {"/a?", "GET", true, "/a", ""},
      {"/a?b?c", "GET", true, "/a", "b?c"},
      {"/%2F?%20", "GET", true, "/%2F", "%20"},  // both stay as sent
      {"http://host:80/a?b", "GET", true, "/a", "b"},
      {"HTTPS://host/x", "GET", true, "/x", ""},
      {"http://host", "GET", true, "/", ""},
      {"http://host?q", "GET", true, "/", "q"},
      {"*", "OPTIONS", true, "*", ""},
      {"*", "GET", false, "", ""},
      {"", "GET", false, "", ""},
      {"a/b", "GET", false, "", ""},
      {"ftp://host/a", "GET", false, "", ""},
      {"host:80", "CONNECT", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = SplitTarget(c.target, c.method);
    // ASSERT_EQ leaves the test at the first mismatch, so got is not dereferenced below when it is
    // empty.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->raw_path, c.path);
    EXPECT_EQ(got->raw_query, c.query);
  }
}

TEST(FormatHead, StatusLineAndSafeFields) {
  http::Headers h;
  h.Set("Content-Type", "text/plain");
  // CR and LF each turn into one space, which is why two spaces stand before "X-Evil" in the
  // expected head and no second field appears.
  h.Set("X-Name", "a\r\nX-Evil: 1");
  h.Set("Bad Name", "dropped");
  h.Set("", "dropped");
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  h.Set("X-Nul", std::string("a\0b", 3));
  h.Set("X-Empty", "");
  EXPECT_EQ(FormatHead(200, h),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Name: a  X-Evil: 1\r\n"
            "X-Nul: a b\r\nX-Empty: \r\n\r\n");
  // A status without a registered phrase keeps the space before the empty phrase.
  EXPECT_EQ(FormatHead(299, http::Headers()), "HTTP/1.1 299 \r\n\r\n");
}

TEST(ErrorReply, Bytes) {
  // The length is that of the body alone: "400 Bad Request" is 3 + 1 + 11 = 15 bytes.
  EXPECT_EQ(ErrorReply(400),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
  EXPECT_EQ(ErrorReply(431),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n"
            "431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace palvero::httpd
