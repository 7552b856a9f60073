/*
 * Runs both address functions over tables of texts, covering names, IPv4, bracketed and bare IPv6,
 * and malformed input. A failure prints the address concerned.
 */
#include "tailnet/address.h"

#include <gtest/gtest.h>

#include <string>

namespace palvero::tailnet {
namespace {

TEST(SplitHostPort, ReadsTheTailnetAddressForms) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"palvero-box:7070", true, "palvero-box", 7070},
      {"100.64.0.5:41000", true, "100.64.0.5", 41000},
      {"[fd7a::5]:80", true, "fd7a::5", 80},
      {":7070", true, "", 7070},
      {"box:0", true, "box", 0},
      {"box", false, "", 0},
      {"box:", false, "", 0},
      {"box:65536", false, "", 0},
      {"box:+80", false, "", 0},
      {"fd7a::5:80", false, "", 0},
      {"[fd7a::5]", false, "", 0},
      {"[fd7a::5:80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.address);
    // Stops the test on a mismatch, because the host and port below can be read only from a result
    // that holds a value.
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }
}

// The same host must come out with or without a port. The bare "fd7a::5" comes back whole: its
// several colons can't mark a port.
TEST(HostOf, IsTheCacheKeyOfAnAddress) {
  struct Case {
    std::string address, want;
  } cases[] = {
      {"100.64.0.5:41000", "100.64.0.5"},
      {"[fd7a::5]:80", "fd7a::5"},
      {"100.64.0.5", "100.64.0.5"},
      {"fd7a::5", "fd7a::5"},
      {"laptop:1", "laptop"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace palvero::tailnet
