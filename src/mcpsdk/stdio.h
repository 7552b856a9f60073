#pragma once

// MCP over a pair of byte streams (standard input and output): one JSON-RPC message per line.
// Requests are handled concurrently; replies and notifications are written one whole line at
// a time, in the order they are ready.

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "base/error.h"
#include "mcpsdk/server.h"

namespace palvero::mcpsdk {

struct StdioOptions {
  // A longer line is refused with a parse error and skipped.
  size_t max_line_bytes = 64 * 1024 * 1024;
  // When the input ends, calls in flight are stopped and get this long to answer.
  std::chrono::milliseconds drain_timeout{5000};
};

// Serves one session on in_fd/out_fd until the input ends (end of file), the output breaks,
// or `stop` is requested. Fails only when reading the input fails.
base::Result<> ServeStdio(const Server& server, int in_fd, int out_fd, std::stop_token stop,
                          StdioOptions options = {});

}  // namespace palvero::mcpsdk
