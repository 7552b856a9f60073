/*
 * Runs ReasonPhrase over a table that pairs statuses with the exact phrase expected.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace palvero::http {
namespace {

// Empty phrases are expected both for gaps between known codes (299, 418) and for numbers outside
// them (-1, 0, 600).
TEST(ReasonPhrase, KnownAndUnknown) {
  struct Case {
    int status;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {599, "Network Connect Timeout Error"},
      {0, ""},
      {299, ""},
      {418, ""},
      {600, ""},
      {-1, ""},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the streamed status tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace palvero::http
