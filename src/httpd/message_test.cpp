#include <gtest/gtest.h>

#include "httpd/http_date.h"
#include "httpd/httpd.h"
#include "httpd/test_exchange.h"

namespace palvero::httpd {
namespace {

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
  EXPECT_EQ(PathUnescape("/bad%zz").error().message(), "invalid URL escape \"%zz\"");
}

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
    EXPECT_EQ(Query::Parse("k=" + QueryEscape(c.in)).Get("k"), c.in);
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value(), c.in);
  }
}

TEST(Query, Parse) {
  Query q = Query::Parse("a=1&b=x+y&a=2&empty=&flag&%7Ek=%41&bad=%zz&&c=3");
  EXPECT_EQ(q.Get("a"), "1");
  ASSERT_NE(q.Values("a"), nullptr);
  EXPECT_EQ(*q.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("~k"), "A");
  EXPECT_FALSE(q.Has("bad"));  // a malformed pair is dropped, the rest stays
  EXPECT_EQ(q.Get("c"), "3");
  EXPECT_FALSE(q.Has("missing"));
  EXPECT_EQ(q.Values("missing"), nullptr);
  EXPECT_FALSE(Query::Parse("").Has(""));
}

TEST(ParseForm, OnlyFormBodies) {
  Request req;
  req.body = "name=a+b&x=%26";
  struct Case {
    std::string type;
    bool parsed;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {"application/json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    req.header = Headers();
    if (!c.type.empty()) req.header.Set("Content-Type", c.type);
    Query f = ParseForm(req);
    EXPECT_EQ(f.Get("name"), c.parsed ? "a b" : "") << c.type;
    EXPECT_EQ(f.Get("x"), c.parsed ? "&" : "") << c.type;
  }
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("X-Thing", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("x-thing", "2");
  EXPECT_EQ(h.Get("X-THING"), "1");
  EXPECT_EQ(h.Values("x-Thing"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A later Add keeps the name as first written.
  EXPECT_EQ(h.fields(),
            (Fields{{"X-Thing", "1"}, {"Content-Type", "text/plain"}, {"X-Thing", "2"}}));
  h.Set("x-thing", "3");  // replaces every value, in the first one's place
  EXPECT_EQ(h.fields(), (Fields{{"X-Thing", "3"}, {"Content-Type", "text/plain"}}));
  h.Set("ETag", "\"a\"");
  h.Del("CONTENT-TYPE");
  EXPECT_EQ(h.fields(), (Fields{{"X-Thing", "3"}, {"ETag", "\"a\""}}));
}

TEST(HostOf, Cases) {
  struct Case {
    std::string addr;
    std::string host;
  } cases[] = {
      {"127.0.0.1:7070", "127.0.0.1"},
      {"[::1]:7070", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"example.org:80", "example.org"},
      {"example.org", "example.org"},
      {"::1", "::1"},
      {":7070", ""},
      {"[::1]", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.addr), c.host) << c.addr;
}

TEST(IsLoopbackHost, Cases) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.20", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},  // names are the caller's business
      {"", false},
      {"127.0.0.1:80", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(HTTPDate, FormatAndParse) {
  using namespace std::chrono;
  const auto t = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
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
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, t) << c.text;
    }
  }
}

TEST(Reply, SetsTypeStatusBodyAndFinishes) {
  auto ex = TestExchange::Make();
  Reply(ex, 404, "application/json; charset=utf-8", "{\"error\":\"not found\"}\n");
  EXPECT_EQ(ex->code, 404);
  EXPECT_EQ(ex->sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ex->body, "{\"error\":\"not found\"}\n");
  EXPECT_TRUE(ex->done);
}

TEST(SseStream, EventBytes) {
  auto ex = TestExchange::Make();
  SseStream sse(ex);
  EXPECT_EQ(ex->live.Get("Content-Type"), "text/event-stream");
  sse.Send("message", "one");
  sse.Send("", "two\nlines\r\nand\rmore");
  sse.Send("ev\nil", "");
  sse.Comment("keep-alive");
  EXPECT_EQ(ex->body,
            "event: message\ndata: one\n\n"
            "data: two\ndata: lines\ndata: and\ndata: more\n\n"
            "event: ev il\ndata: \n\n"
            ": keep-alive\n\n");
  EXPECT_EQ(ex->flushes, 4);  // one flush per event
}

}  // namespace
}  // namespace palvero::httpd
