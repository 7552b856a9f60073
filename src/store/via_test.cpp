/*
 * Table tests for the via texts and for the trimming and filtering of kinds.
 */
#include "store/via.h"

#include <gtest/gtest.h>

#include <string>

namespace palvero::store {
namespace {

// Covers each kind with and without a host; an unknown kind must leave the host as it was, without
// empty brackets.
TEST(HostWithVia, Texts) {
  struct Case {
    std::string host, kind, value, want;
  } cases[] = {
      {"pc1", "ip", "192.168.1.20", "pc1 (via 192.168.1.20)"},
      {"pc1", "local", "", "pc1 (via local)"},
      {"pc1", "tailnet", "", "pc1 (via tailnet)"},
      {"pc1", "tailnet", "laptop", "pc1 (via tailnet laptop)"},
      {"pc1", "carrier-pigeon", "x", "pc1"},
      {"pc1", "", "", "pc1"},
      {"", "local", "", "via local"},
      {"", "ip", "10.0.0.1", "via 10.0.0.1"},
      {"", "unknown", "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostWithVia(c.host, c.kind, c.value), c.want) << c.host << "/" << c.kind;
  }
}

TEST(CleanVia, KeepsTheThreeKindsTrimmed) {
  struct Case {
    std::string kind, value, want_kind, want_value;
  } cases[] = {
      {"ip", "10.0.0.1", "ip", "10.0.0.1"},
      {"  tailnet\t", " laptop \n", "tailnet", "laptop"},
      {"local", "", "local", ""},
      {"\u00a0local\u2003", "x", "local", "x"},  // Unicode white space counts
      {"IP", "10.0.0.1", "", ""},                // kinds are exact
      {"lan", "10.0.0.1", "", ""},
      {"", "10.0.0.1", "", ""},
  };
  // The raw kind is printed on failure, since several rows expect the same empty result.
  for (const auto& c : cases) {
    auto [kind, value] = cleanVia(c.kind, c.value);
    EXPECT_EQ(kind, c.want_kind) << c.kind;
    EXPECT_EQ(value, c.want_value) << c.kind;
  }
}

}  // namespace
}  // namespace palvero::store
