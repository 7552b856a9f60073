#pragma once

// `palvero-client tailnet enroll|status|forget`: enrolling this machine in a tailnet (an auth
// key tested once with a throwaway node, then stored with a fresh proxy token and the node
// settings), showing the enrolment and the live gateway proxies, and dropping the
// enrolment. The auth key and the token are secrets: nothing here prints or logs them.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tailnet/proxy.h"

namespace palvero::clientcmd {

inline constexpr std::string_view kTailnetUsage =
    "usage: palvero-client tailnet <enroll|status|forget>";
inline constexpr std::string_view kTailnetEnrollUsage =
    "usage: palvero-client tailnet enroll [--authkey-file <file|->] [--control-url URL] "
    "[--hostname-prefix PREFIX] [--test tailnet://server]";

// How long the throwaway node may take to come up, and the test request.
inline constexpr std::chrono::seconds kEnrollUpLimit{30};
inline constexpr std::chrono::seconds kEnrollTestLimit{10};
// How long a gateway proxy may take to answer for its status.
inline constexpr std::chrono::seconds kProxyStatusLimit{1};

// The descriptors the commands read the key from and print on.
struct TailnetIO {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};

base::Result<> runTailnet(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runTailnetIn(std::stop_token stop, const std::vector<std::string>& args,
                            const TailnetIO& io);
base::Result<> runTailnetEnroll(std::stop_token stop, const std::vector<std::string>& args,
                                const TailnetIO& io);
base::Result<> runTailnetStatus(const TailnetIO& io);
base::Result<> runTailnetForget(const TailnetIO& io);

// Tests the key (and reaches `test_server` through the tailnet when one is given), then
// stores the enrolment in the client home. A failed test stores nothing. Also what "install"
// and "invite accept" enrol with.
base::Result<> enroll(std::stop_token stop, const std::string& auth_key,
                      const std::string& control_url, const std::string& hostname_prefix,
                      const std::string& test_server, int out_fd = 1);
// Brings up a throwaway node with the key and, with a test server, GETs its "/health"
// through it. The node is logged out and closed on every way out.
base::Result<> validateAuthKey(std::stop_token stop, const std::string& auth_key,
                               const std::string& control_url, const std::string& test_server,
                               int out_fd = 1);
// What the gateway proxy on the loopback port says of itself.
base::Result<tailnet::ProxyStatus> proxyStatus(int port, const std::string& token);

}  // namespace palvero::clientcmd
