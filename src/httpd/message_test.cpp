#include <gtest/gtest.h>

#include "http/escape.h"
#include "httpd/httpd.h"
#include "httpd/test_exchange.h"

namespace palvero::httpd {
namespace {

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
  // What QueryEscape writes reads back as one value.
  EXPECT_EQ(Query::Parse("k=" + http::QueryEscape("a&b=c+d e%")).Get("k"), "a&b=c+d e%");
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
    req.header = http::Headers();
    if (!c.type.empty()) req.header.Set("Content-Type", c.type);
    Query f = ParseForm(req);
    EXPECT_EQ(f.Get("name"), c.parsed ? "a b" : "") << c.type;
    EXPECT_EQ(f.Get("x"), c.parsed ? "&" : "") << c.type;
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
