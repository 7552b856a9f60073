#include "mcpsdk/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace palvero::mcpsdk {
namespace {

std::vector<std::string> Parse(std::string_view stream, size_t chunk_size) {
  SseParser parser;
  std::vector<std::string> out;
  auto on_event = [&](const SseEvent& ev) {
    out.push_back(ev.event + "|" + ev.id + "|" + ev.data);
    return true;
  };
  for (size_t i = 0; i < stream.size(); i += chunk_size) {
    parser.Feed(stream.substr(i, chunk_size), on_event);
  }
  return out;
}

TEST(SseParser, Events) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> events;  // "event|id|data"
  };
  const Case cases[] = {
      {"one", "data: {\"a\":1}\n\n", {"message||{\"a\":1}"}},
      {"named with id", "event: message\nid: 7\ndata: x\n\n", {"message|7|x"}},
      {"multi-line data", "data: a\ndata: b\n\n", {"message||a\nb"}},
      {"CRLF and CR endings",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {"message||a", "message||b", "message||c"}},
      {"comments and unknown fields", ": keep-alive\nretry: 10\nfoo\ndata: z\n\n", {"message||z"}},
      {"no space after colon", "data:tight\n\n", {"message||tight"}},
      {"only one space is dropped", "data:  two\n\n", {"message|| two"}},
      {"no data, no event", "event: ping\n\n", {}},
      {"id carries over", "id: 1\ndata: a\n\ndata: b\n\n", {"message|1|a", "message|1|b"}},
      {"unfinished event is not given", "data: a\n", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"message||a"}},
      {"other event type", "event: endpoint\ndata: /x\n\n", {"endpoint||/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.stream, c.stream.size() + 1), c.events);
    EXPECT_EQ(Parse(c.stream, 1), c.events);  // split anywhere, same events
  }
}

TEST(SseParser, StopsWhenTold) {
  SseParser parser;
  int seen = 0;
  bool more = parser.Feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++seen;
    return false;
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace palvero::mcpsdk
