// The argument rules of the workspace tools.

#include "server/mcp_tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace palvero::server {
namespace {

TEST(Arguments, WaitSecondsAndLimits) {
  struct Case {
    int64_t in;
    int64_t seconds;
    int limit;
  };
  const Case cases[] = {
      {0, 30, 0},
      {-5, 30, -5},
      {1, 1, 1},
      {90, 90, 90},
      {500, 90, 500},
      // Past the range of int: capped, never wrapped round to a small or negative value.
      {(int64_t{1} << 32) + 1, 90, INT_MAX},
      {INT64_MIN, 30, INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitSeconds(c.in), c.seconds) << c.in;
    EXPECT_EQ(StoreLimit(c.in), c.limit) << c.in;
  }
}

}  // namespace
}  // namespace palvero::server
