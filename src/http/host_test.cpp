/*
 * Table tests for splitting addresses and recognising literal IPs. The inputs cover bracketed,
 * bare, mapped and shortened forms, and failing splits are compared by their full message.
 */
#include "http/host.h"

#include <gtest/gtest.h>

namespace palvero::http {
namespace {

// "::1" has no brackets and more than one colon, so it must come back whole and not be cut at a
// colon. ":7070" gives an empty host, which is a result and not a failure.
TEST(HostOf, Cases) {
  struct Case {
    std::string addr;
    std::string host;
  } cases[] = {
      {"127.0.0.1:7070", "127.0.0.1"},
      {"[::1]:7070", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"example.org:80", "example.org"},
      {"example.org", "example.org"},
      {"::1", "::1"},
      {":7070", ""},
      {"[::1]", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.addr), c.host) << c.addr;
}

TEST(IsLoopbackHost, Cases) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.20", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},  // names are the caller's business
      {"", false},
      {"127.0.0.1:80", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// Equal addresses must give equal text: the long form of ::1 is compressed and FE80 is lowered.
// "[]" is empty once its brackets are dropped and so gives no address.
TEST(CanonicalIP, Cases) {
  struct Case {
    std::string host;
    std::string ip;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[::FFFF:192.168.1.20]", "192.168.1.20"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"192.168.1.020", ""},  // no octal or short forms: those are names to a resolver
      {"127.1", ""},
      {"evil.example", ""},
      {"[evil.example]", ""},
      {"", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIP(c.host), c.ip) << c.host;
}

// Port 0 and 65535 are the ends of the accepted range. The spaced and signed ports show that only
// digits count, and the quotes in the message make an empty or padded port visible.
TEST(SplitHostPort, Cases) {
  struct Case {
    std::string address;
    std::string host;
    uint16_t port;
    std::string error;  // empty: splits
  } cases[] = {
      {"127.0.0.1:7070", "127.0.0.1", 7070, ""},
      {":7070", "", 7070, ""},
      {"[::1]:0", "::1", 0, ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"host:007070", "host", 7070, ""},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1]7070", "", 0, "address [::1]7070: missing port in address"},
      {"1:2:3", "", 0, "address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "", 0, "address 127.0.0.1:99999: invalid port \"99999\""},
      {"127.0.0.1:x", "", 0, "address 127.0.0.1:x: invalid port \"x\""},
      {"127.0.0.1:", "", 0, "address 127.0.0.1:: invalid port \"\""},
      {"127.0.0.1: 80", "", 0, "address 127.0.0.1: 80: invalid port \" 80\""},
      {"127.0.0.1:+80", "", 0, "address 127.0.0.1:+80: invalid port \"+80\""},
  };
  for (const auto& c : cases) {
    // Adds the address to any failure below, since the assertions do not all print it.
    SCOPED_TRACE(c.address);
    auto got = SplitHostPort(c.address);
    // A failed split has no host or port to compare, so the row ends after its message.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    // Must hold before got is dereferenced; on failure the error text says why the split was
    // refused.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace palvero::http
