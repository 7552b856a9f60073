/*
 * Tests the framing of server-sent events, the live console stream and the paged event history.
 * The stream tests store events, open a raw connection and read until a marker arrives; what was
 * read gathers in seen_, from which the event IDs are then picked. The history test follows the
 * "older" links from page to page as the browser would.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "admin/handlers.h"
#include "admin/test_fixture.h"
#include "testing/eventually.h"

namespace palvero::admin {
namespace {

// CR LF counts as one line end and a bare CR as another. So the last case, whose text imitates
// fields of the stream, becomes three data lines, and the frame's only id stays 5. Empty data
// still gives one empty data line.
TEST(WriteSSE, FramesEveryLineOfTheData) {
  struct Case {
    std::string name, id, data, want;
  } cases[] = {
      {"event", "42", "<div>\n</div>", "event: event\nid: 42\ndata: <div>\ndata: </div>\n\n"},
      {"refresh", "", "message", "event: refresh\ndata: message\n\n"},
      {"event", "1", "", "event: event\nid: 1\ndata: \n\n"},
      {"event", "2", "a\rb", "event: event\nid: 2\ndata: a\ndata: b\n\n"},
      {"event", "3", "a\r\nb", "event: event\nid: 3\ndata: a\ndata: b\n\n"},
      {"event", "4", "a\r\rb\n", "event: event\nid: 4\ndata: a\ndata: \ndata: b\ndata: \n\n"},
      {"event", "5", "x\r\ndata: forged\rid: 9",
       "event: event\nid: 5\ndata: x\ndata: data: forged\ndata: id: 9\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeSSE(c.name, c.id, c.data), c.want) << c.data;
}

class Stream : public AdminFixture {
 protected:
  // Opens the console stream; `extra` is sent as header lines.
  std::unique_ptr<testing::RawConn> Open(std::string_view query, std::string extra = "") {
    auto conn = std::make_unique<testing::RawConn>(port_);
    // The empty line that ends the request head is added here, so `extra` must bring the CR LF of
    // its own lines.
    EXPECT_TRUE(conn->Send("GET /admin/ws/alpha/events" + std::string(query) +
                           " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extra + "\r\n"));
    std::string head;
    EXPECT_TRUE(conn->ReadUntil("\r\n\r\n", head, Deadline()));
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
    return conn;
  }
  // Counted from the moment of the call, so each read gets a fresh 20 seconds.
  static testing::RawConn::Clock::time_point Deadline() {
    return testing::RawConn::Clock::now() + std::chrono::seconds(20);
  }
  // Reads until `marker` has come; everything read so far is kept in seen_.
  bool Until(testing::RawConn& conn, std::string_view marker) {
    std::string more;
    // When the marker does not come, seen_ stays as it was.
    if (!conn.ReadUntil(marker, more, Deadline())) return false;
    seen_ += more;
    return true;
  }
  std::vector<int> IDs() const {
    std::vector<int> ids;
    // Refresh frames carry no id, so only the events themselves are counted.
    std::regex re("id: (\\d+)\n");
    for (auto it = std::sregex_iterator(seen_.begin(), seen_.end(), re);
         it != std::sregex_iterator(); ++it) {
      ids.push_back(std::stoi((*it)[1]));
    }
    return ids;
  }
  void Emit(int n, std::string_view kind = "note") {
    for (int i = 0; i < n; ++i) store_->events().emit(kWs, "ann", kind, "event", "");
  }
  std::string seen_;
};

// With 15 events stored, the header's 10 wins over the query's 3, so the replay begins at 11.
// Waiting for 15 before emitting more keeps the replay apart from the live events 16 (tool) and 17
// (message).
TEST_F(Stream, ReplaysFromTheResumePointThenGoesLive) {
  Emit(15);
  auto conn = Open("?after=3", "Last-Event-ID: 10\r\n");
  ASSERT_TRUE(Until(*conn, "id: 15\n"));
  Emit(1, "tool");
  Emit(1, "message");
  ASSERT_TRUE(Until(*conn, "event: refresh\ndata: message\n\n"));
  EXPECT_EQ(IDs(), (std::vector<int>{11, 12, 13, 14, 15, 16, 17}));
  // The tool event has no refresh after it; the message event has one, without an id.
  EXPECT_EQ(seen_.find("data: tool"), std::string::npos);
  // The first refresh after event 17 is also the last one received, so the message brought exactly
  // one.
  const size_t at17 = seen_.find("id: 17\n");
  EXPECT_EQ(seen_.find("event: refresh", at17), seen_.rfind("event: refresh"));
}

TEST_F(Stream, NoResumePointMeansLiveOnly) {
  // None of these parses to a number of at least 1, which is what a replay needs.
  for (std::string query : {"", "?after=0", "?after=abc", "?after=-4"}) {
    SCOPED_TRACE(query);
    seen_.clear();
    Emit(3);
    auto conn = Open(query);
    // Events pile up over the rounds, so the ID of the next one is worked out from the newest
    // stored: 4 in the first round, 8 in the second.
    std::string first =
        "id: " + std::to_string(store_->events().EventsAfter(kWs, 0)->back().ID + 1);
    Emit(1);
    ASSERT_TRUE(Until(*conn, first + "\n"));
    // A single ID shows that the three events stored before the connection were not replayed.
    EXPECT_EQ(IDs().size(), 1u) << seen_;
  }
}

TEST_F(Stream, LiveRowsAreMarkedAndTimedLocally) {
  auto conn = Open("?after=0");
  // The stream subscribes before it sends its head, and Open returns only after reading that head,
  // so this event cannot be missed.
  store_->events().emitLinked(kWs, "ann", "message", "hi <b>", "body *md*", "view:roster");
  ASSERT_TRUE(Until(*conn, "event: refresh"));
  // The data lines joined as the browser joins them.
  std::string html;
  std::regex re("data: (.*)\n");
  // Cut before the refresh frame, whose data line would otherwise be joined to the row's HTML.
  size_t end = seen_.find("event: refresh");
  std::string frame = seen_.substr(0, end);
  for (auto it = std::sregex_iterator(frame.begin(), frame.end(), re); it != std::sregex_iterator();
       ++it) {
    if (!html.empty()) html += "\n";
    html += (*it)[1];
  }
  html::testing::Parsed row(html);
  EXPECT_EQ(row.Attr("//div[@class='event']", "data-live"), "1");
  EXPECT_EQ(row.Attr("//div[@class='event']", "data-kind"), "message");
  EXPECT_EQ(row.Attr("//div[@class='event']", "data-agent"), "ann");
  EXPECT_EQ(row.Text("//span[@class='event-summary']"), "hi <b>");
  EXPECT_EQ(row.Text("//details//em"), "md");
  EXPECT_EQ(row.Attr("//a[@class='event-open']", "hx-get"), "/admin/ws/alpha/roster");
  EXPECT_EQ(row.Attr("//a[@class='event-open']", "title"), "open");
}

TEST_F(Stream, KeepAliveWhileIdle) {
  options_.KeepAlive = std::chrono::milliseconds(50);
  Start();
  auto conn = Open("");
  ASSERT_TRUE(Until(*conn, ": keep-alive\n\n"));
  // The second one shows that the timer sets itself again after it has fired.
  ASSERT_TRUE(Until(*conn, ": keep-alive\n\n"));
}

TEST_F(Stream, ClosingTheBrowserEndsTheSubscription) {
  {
    // The connection lives only in this block and is gone before the later events are emitted.
    auto conn = Open("");
    Emit(1);
    ASSERT_TRUE(Until(*conn, "id: 1\n"));
  }
  // The stream has gone with its connection: a later event finds no reader and the server
  // stops cleanly (a stream left open would hold the shutdown for its grace period).
  Emit(70);
  auto stopped = server_->Shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(stopped) << stopped.error().message();
}

class History : public AdminFixture {};

// Newest first, page one holds the events 2500 to 1501, so its link asks for those before 1501.
// The third page has only 500 events, less than a full page, and so offers no further link.
TEST_F(History, PagesOfAThousand) {
  store_->EnablePersistence();
  for (int i = 0; i < 2500; ++i) {
    store_->events().emit(kWs, i % 2 ? "ann" : "bob", "note", "event " + std::to_string(i), "");
  }
  ASSERT_TRUE(palvero::testing::Eventually([&] {
    // The limit lies above 2500, so surplus events would show up as well.
    auto all = store_->events().EventsBefore(kWs, 0, {}, 3000);
    return all && all->size() == 2500;
  }));
  std::vector<size_t> sizes;
  std::string next = "/admin/ws/alpha/events/list";
  std::string first_more;
  // The cap of five pages ends the loop even if the links never run out.
  while (!next.empty() && sizes.size() < 5) {
    auto page = Html(Get(next));
    sizes.push_back(page.Count("//div[@class='event']"));
    next = page.Attr("//div[contains(@class,'event-more')]", "hx-get");
    if (next == "<none>") next.clear();
    if (first_more.empty()) first_more = next;
    if (!next.empty()) {
      EXPECT_EQ(page.Text("//div[contains(@class,'event-more')]"), "loading older events…");
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(first_more, "/admin/ws/alpha/events/older?agent=&before=1501&kind=&q=");

  EXPECT_EQ(Html(Ws("events/list?kind=file")).Text("//p"), std::string(kNoEvents));
  // The plus stands for a space, so the search text is "event 24". Every row found must be bob's,
  // and the check below makes sure there are some.
  auto bob = Html(Ws("events/list?agent=bob&q=event+24"));
  EXPECT_EQ(bob.Texts("//div[@class='event']/@data-agent").size(),
            bob.Count("//div[@class='event'][@data-agent='bob']"));
  EXPECT_GT(bob.Count("//div[@class='event']"), 0u);
  EXPECT_EQ(Html(Ws("events/older?before=junk")).Count("//div[@class='event']"), 1000u)
      << "a before that is no number counts as 0";
}

}  // namespace
}  // namespace palvero::admin
