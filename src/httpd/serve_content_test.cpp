#include <gtest/gtest.h>

#include <cstdlib>

#include "http/date.h"
#include "httpd/httpd.h"
#include "httpd/serve_content_internal.h"
#include "httpd/test_exchange.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::httpd {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kModified = system_clock::from_time_t(1767225600);  // 2026-01-01
const std::string kEtag = "\"abc\"";

std::string Date(system_clock::time_point t) {
  return http::FormatHTTPDate(t);
}

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (int i = 0; i < 100; ++i) content_ += static_cast<char>('a' + i % 26);
    dir_.Write("file", content_);
  }

  struct Served {
    int status;
    http::Headers header;
    std::string body;
  };

  Served Serve(const std::string& method, const std::vector<std::pair<std::string, std::string>>& h,
               FileInfo info) {
    int fd = OpenForReply(dir_ / "file");
    EXPECT_GE(fd, 0);
    Served out;
    {
      auto ex = TestExchange::Make(method);
      for (const auto& [k, v] : h) ex->req.header.Add(k, v);
      ServeContent(ex, fd, info);
      EXPECT_TRUE(ex->done);
      out = {ex->code, ex->sent, ex->body};
    }
    // The descriptor is closed on every way through, once the exchange is gone.
    EXPECT_FALSE(testing::IsOpenFd(fd)) << method;
    return out;
  }

  FileInfo Info() const {
    FileInfo info;
    info.size = content_.size();
    info.modified = kModified + std::chrono::milliseconds(250);  // dates are whole seconds
    info.etag = kEtag;
    return info;
  }

  testing::TempDir dir_;
  std::string content_;
};

TEST_F(ServeContentTest, Conditions) {
  const std::string all = "*whole*";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string body;           // all: the whole file
    std::string content_range;  // expected Content-Range, empty for none
  } cases[] = {
      {"plain get", "GET", {}, 200, all, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"if-none-match same", "GET", {{"If-None-Match", kEtag}}, 304, "", ""},
      {"if-none-match weak same", "GET", {{"If-None-Match", "W/\"abc\""}}, 304, "", ""},
      {"if-none-match list", "GET", {{"If-None-Match", "\"x\", \"abc\""}}, 304, "", ""},
      {"if-none-match star", "HEAD", {{"If-None-Match", "*"}}, 304, "", ""},
      {"if-none-match other", "GET", {{"If-None-Match", "\"other\""}}, 200, all, ""},
      {"if-none-match on post", "POST", {{"If-None-Match", kEtag}}, 412, "", ""},
      {"if-match same", "GET", {{"If-Match", kEtag}}, 200, all, ""},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, all, ""},
      {"if-match other", "GET", {{"If-Match", "\"other\""}}, 412, "", ""},
      {"if-match weak", "GET", {{"If-Match", "W/\"abc\""}}, 412, "", ""},
      {"if-match malformed", "GET", {{"If-Match", "abc"}}, 412, "", ""},
      {"if-modified-since same", "GET", {{"If-Modified-Since", Date(kModified)}}, 304, "", ""},
      {"if-modified-since later",
       "GET",
       {{"If-Modified-Since", Date(kModified + hours(1))}},
       304,
       "",
       ""},
      {"if-modified-since earlier",
       "GET",
       {{"If-Modified-Since", Date(kModified - seconds(1))}},
       200,
       all,
       ""},
      {"if-modified-since bad date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, all, ""},
      {"if-modified-since on post", "POST", {{"If-Modified-Since", Date(kModified)}}, 200, all, ""},
      {"if-none-match wins over if-modified-since",
       "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", Date(kModified)}},
       200,
       all,
       ""},
      {"if-unmodified-since earlier",
       "GET",
       {{"If-Unmodified-Since", Date(kModified - seconds(1))}},
       412,
       "",
       ""},
      {"if-unmodified-since same", "GET", {{"If-Unmodified-Since", Date(kModified)}}, 200, all, ""},
      {"if-match wins over if-unmodified-since",
       "GET",
       {{"If-Match", kEtag}, {"If-Unmodified-Since", Date(kModified - seconds(1))}},
       200,
       all,
       ""},
      {"range first bytes", "GET", {{"Range", "bytes=0-9"}}, 206, "abcdefghij", "bytes 0-9/100"},
      {"range suffix", "GET", {{"Range", "bytes=-5"}}, 206, "rstuv", "bytes 95-99/100"},
      {"range suffix longer than file",
       "GET",
       {{"Range", "bytes=-500"}},
       206,
       all,
       "bytes 0-99/100"},
      {"range open", "GET", {{"Range", "bytes=98-"}}, 206, "uv", "bytes 98-99/100"},
      {"range past the end is cut",
       "GET",
       {{"Range", "bytes=90-200"}},
       206,
       "mnopqrstuv",
       "bytes 90-99/100"},
      {"range head", "HEAD", {{"Range", "bytes=0-9"}}, 206, "", "bytes 0-9/100"},
      {"range unsatisfiable", "GET", {{"Range", "bytes=100-"}}, 416, "", "bytes */100"},
      {"range empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "", "bytes */100"},
      {"range malformed", "GET", {{"Range", "bytes=abc"}}, 200, all, ""},
      {"range reversed", "GET", {{"Range", "bytes=9-0"}}, 200, all, ""},
      {"range other unit", "GET", {{"Range", "items=0-1"}}, 200, all, ""},
      {"range on post", "POST", {{"Range", "bytes=0-1"}}, 200, all, ""},
      {"range overlapping beyond size", "GET", {{"Range", "bytes=0-99,0-99"}}, 200, all, ""},
      {"range too many",
       "GET",
       {{"Range",
         "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,"
         "18-18,20-20"}},
       200,
       all,
       ""},
      {"if-range same tag",
       "GET",
       {{"Range", "bytes=50-"}, {"If-Range", kEtag}},
       206,
       content_.substr(50),
       "bytes 50-99/100"},
      {"if-range old tag", "GET", {{"Range", "bytes=50-"}, {"If-Range", "\"old\""}}, 200, all, ""},
      {"if-range weak tag",
       "GET",
       {{"Range", "bytes=50-"}, {"If-Range", "W/\"abc\""}},
       200,
       all,
       ""},
      {"if-range same date",
       "GET",
       {{"Range", "bytes=50-"}, {"If-Range", Date(kModified)}},
       206,
       content_.substr(50),
       "bytes 50-99/100"},
      {"if-range other date",
       "GET",
       {{"Range", "bytes=50-"}, {"If-Range", Date(kModified - seconds(1))}},
       200,
       all,
       ""},
      {"not modified beats range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-None-Match", kEtag}},
       304,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served got = Serve(c.method, c.header, Info());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body == all ? content_ : c.body);
    EXPECT_EQ(got.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(got.header.Get("ETag"), kEtag);
    if (c.status == 304) {
      // Only what helps a cache; no representation metadata.
      EXPECT_FALSE(got.header.Has("Content-Type"));
      EXPECT_FALSE(got.header.Has("Content-Length"));
      EXPECT_FALSE(got.header.Has("Last-Modified"));
      continue;
    }
    EXPECT_EQ(got.header.Get("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(got.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
      size_t length = c.body == all ? content_.size() : c.body.size();
      if (c.method == "HEAD" && c.status == 206) length = 10;
      if (c.method == "HEAD" && c.status == 200) length = content_.size();
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(length));
    }
  }
}

TEST_F(ServeContentTest, SeveralRangesAreMultipart) {
  Served got = Serve("GET", {{"Range", "bytes=0-1, 10-12,-2"}}, Info());
  ASSERT_EQ(got.status, 206);
  std::string type = got.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  std::string want = "--" + b +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                     "0-1/100\r\n\r\nab\r\n--" +
                     b +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                     "10-12/100\r\n\r\nklm\r\n--" +
                     b +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                     "98-99/100\r\n\r\nuv\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(got.body, want);
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(ServeContentTest, GivenTypeAndNoValidators) {
  FileInfo info;
  info.size = content_.size();
  info.content_type = "text/plain; charset=utf-8";
  // Without a tag or a date, the conditions that need them cannot hold.
  Served got = Serve("GET", {{"If-Range", kEtag}, {"Range", "bytes=0-1"}}, info);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(got.header.Has("ETag"));
  EXPECT_FALSE(got.header.Has("Last-Modified"));
  EXPECT_EQ(Serve("GET", {{"If-Match", kEtag}}, info).status, 412);
  EXPECT_EQ(Serve("GET", {{"If-Modified-Since", Date(kModified)}}, info).status, 200);
}

TEST_F(ServeContentTest, EmptyFile) {
  FileInfo info = Info();
  info.size = 0;
  Served whole = Serve("GET", {}, info);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("Content-Length"), "0");
  EXPECT_EQ(whole.body, "");
  Served ranged = Serve("GET", {{"Range", "bytes=0-"}}, info);
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header.Get("Content-Range"), "bytes */0");
}

TEST(ParseRange, Cases) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string header;
    RangeResult result;
    R ranges;
  } cases[] = {
      {"bytes=0-0", RangeResult::kRanges, {{0, 1}}},
      {"BYTES=1-2", RangeResult::kRanges, {{1, 2}}},
      {" bytes= 0-1 ,, 5-5 ", RangeResult::kRanges, {{0, 2}, {5, 1}}},
      {"bytes=0-99999999999999999999999", RangeResult::kRanges, {{0, 100}}},
      {"bytes=99999999999999999999999-", RangeResult::kUnsatisfiable, {}},
      {"bytes=200-300,0-0", RangeResult::kRanges, {{0, 1}}},  // the satisfiable ones stay
      {"bytes=200-300", RangeResult::kUnsatisfiable, {}},
      {"bytes=", RangeResult::kIgnore, {}},
      {"bytes=,", RangeResult::kIgnore, {}},
      {"bytes=1", RangeResult::kIgnore, {}},
      {"bytes=-", RangeResult::kIgnore, {}},
      {"bytes=+1-2", RangeResult::kIgnore, {}},
      {"bytes 0-1", RangeResult::kIgnore, {}},
      {"bytes=0-9,10-19,20-29,30-39,40-49,50-59,60-69,70-79,80-89,90-99",
       RangeResult::kRanges,
       {{0, 10},
        {10, 10},
        {20, 10},
        {30, 10},
        {40, 10},
        {50, 10},
        {60, 10},
        {70, 10},
        {80, 10},
        {90, 10}}},
      {"bytes=0-50,40-99", RangeResult::kIgnore, {}},  // 111 bytes of a 100-byte file
  };
  for (const auto& c : cases) {
    R got;
    EXPECT_EQ(ParseRange(c.header, 100, got), c.result) << c.header;
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace palvero::httpd
