#include "tailnet/names.h"

#include <gtest/gtest.h>

#include <string>

namespace palvero::tailnet {
namespace {

TEST(NormalizeMachine, KeepsOneLabelOfLettersDigitsAndSingleDashes) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"  Dev_Box.corp.example  ", "dev-box"},
      {"\xC3\x84"
       "BC-1",
       "bc-1"},  // a letter outside ASCII first
      {"...", ""},
      {"a  b", "a-b"},
      {"-ws01-", "ws01"},
      {"x__--__y", "x-y"},
      {"caf\xC3\xA9", "caf"},
      {"WS01", "ws01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMachine(c.host), c.want) << c.host;
}

TEST(DeviceNames, FitTheLimitByCuttingTheMiddleOnly) {
  const std::string letters70(70, 'a');
  // 55 letters fill the room after "palvero-"; a cut that ends in "-" loses it.
  const std::string dash_at_cut = std::string(54, 'b') + "-cdef";
  struct Case {
    std::string got, want;
  } cases[] = {
      {ServerHostname(letters70), "palvero-" + std::string(55, 'a')},
      {ServerHostname(dash_at_cut), "palvero-" + std::string(54, 'b')},
      {ServerHostname("Box"), "palvero-box"},
      {ClientHostname("", "WS01", 50123), "palvero-client-ws01-50123"},
      {ClientHostname("build-agent", "WS01", 50123), "build-agent-50123"},
      {ClientHostname("", letters70, 7), "palvero-client-" + std::string(63 - 15 - 2, 'a') + "-7"},
      {fit("pre-", "middle", "-suf"), "pre-middle-suf"},
      // No room at all still keeps one byte of the middle.
      {fit(std::string(40, 'p'), "mm", std::string(30, 's')),
       std::string(40, 'p') + "m" + std::string(30, 's')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A prefix long enough to leave no room for the port is cut so the name stays a valid label,
// however it reached the configuration.
TEST(DeviceNames, LongPrefixStillGivesANameWithinTheLimit) {
  for (size_t len : {57u, 58u, 62u, 63u, 100u}) {
    std::string prefix(len, 'p');
    std::string name = ClientHostname(prefix, "ws01", 65535);
    EXPECT_LE(name.size(), maxHostname) << len;
    EXPECT_TRUE(name.ends_with("-65535")) << name;
  }
  // A cut that lands on a dash does not leave two in a row before the port.
  std::string prefix = std::string(56, 'p') + "-q";
  EXPECT_EQ(ClientHostname(prefix, "ws01", 65535), std::string(56, 'p') + "-65535");
}

TEST(NormalizeHostnamePrefix, WritesTheLabelAlphabetAndCaps) {
  struct Case {
    std::string prefix, want;
  } cases[] = {
      {"build-agent", "build-agent"},
      {" Build_Agent ", "build-agent"},
      {"ci.runner", "ci-runner"},  // a dot is not a place to cut a prefix
      {"--x--", "x"},
      {"", ""},
      {std::string(60, 'a'), std::string(maxHostnamePrefix, 'a')},
      {std::string(56, 'a') + "-bc", std::string(56, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHostnamePrefix(c.prefix), c.want) << c.prefix;
}

}  // namespace
}  // namespace palvero::tailnet
