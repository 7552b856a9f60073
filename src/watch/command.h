#pragma once

// `palvero-client watch --session <id> [--project DIR] [--once]`: the watcher of one
// conversation, printing its lines on standard output until a shutdown signal, or with
// "--once" until its first line. Exit code 3 (carried as command::ExitCode) when another watcher
// holds the conversation, and after the line of "--once".

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::watch {

inline constexpr std::string_view kWatchUsage =
    "usage: palvero-client watch --session <id> [--project DIR] [--once]";
inline constexpr std::string_view kEnvGrokSession = "GROK_SESSION_ID";

base::Result<> runWatch(std::stop_token stop, const std::vector<std::string>& args);

}  // namespace palvero::watch
