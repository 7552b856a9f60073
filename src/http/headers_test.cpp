#include "http/headers.h"

#include <gtest/gtest.h>

namespace palvero::http {
namespace {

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

}  // namespace
}  // namespace palvero::http
