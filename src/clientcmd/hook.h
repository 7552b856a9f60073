#pragma once

// `palvero-client hook <app> [event]`: what every application's hook configuration runs, with
// the hook's payload on standard input and the answer expected on standard output. It only
// picks the application's driver and hands over; the driver reads the payload, asks the hook
// engine and writes the answer.

#include <istream>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drivers/registry.h"

namespace palvero::clientcmd {

// With the registered names joined by "|" in place of the verb.
inline constexpr std::string_view kHookUsage = "usage: palvero-client hook <%s> <event>";

base::Result<> runHook(std::stop_token stop, const std::vector<std::string>& args);
// Lets std::cin and std::cout buffer on their own instead of going through C's stdio a byte at
// a time, which for a large payload costs a hook milliseconds. Called before the hook's first
// read; nothing in a hook process writes through C's stdio.
void UnsyncStandardStreams();
// The same with another registry and other streams.
base::Result<> runHookWith(const drivers::Registry& registry, std::stop_token stop,
                           const std::vector<std::string>& args, std::istream& in,
                           std::ostream& out);

}  // namespace palvero::clientcmd
