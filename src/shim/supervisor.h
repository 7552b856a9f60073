#pragma once

// The supervisor: runs the client from a private copy as a child process and stands between
// it and the application. In MCP mode it relays JSON-RPC lines and keeps the application's
// session alive when the client is replaced or crashes: a new build gets the application's
// first "initialize" again, requests the old process cannot finish are answered with a
// retryable error, and the application is told that the tool list changed. In watch mode it
// passes the current child's lines through. Every child dies with the shim: it leads its own
// process group, which the shim kills, and it gets the kernel's signal when the shim ends
// in any way, SIGKILL included.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace palvero::shim {

using Duration = std::chrono::milliseconds;

inline constexpr Duration kDefaultInterval{10000};
inline constexpr Duration kDefaultInitTimeout{10000};
inline constexpr Duration kDefaultGrace{5000};
inline constexpr Duration kDefaultMinBackoff{1000};
inline constexpr Duration kDefaultMaxBackoff{30000};
// A current child that ran at least this long resets the restart delay when it ends.
inline constexpr Duration kStableRun{60000};
// A stopped child is killed this long after its input was closed, unless it ended.
inline constexpr Duration kStopKillDelay{10000};
// How long the shim waits for its children when it ends.
inline constexpr Duration kShutdownWait{10000};
// The watcher's exit code when another watcher holds its conversation.
inline constexpr int kAlreadyRunningExitCode = 3;

inline constexpr base::Sentinel ErrAlreadyRunning("watcher already running");

struct Config {
  std::string Target;             // the client executable; required
  std::string Self;               // the shim's own file, watched for changes; empty: not
  std::vector<std::string> Args;  // of every child, passed unchanged
  std::string RunDir;             // folder of the private copies
  bool MCP = false;               // relay MCP ("mcp") rather than pass lines ("watch")
  int Stdin = -1;                 // the application's requests (MCP mode); -1: none
  int Stdout = -1;                // lines to the application; -1: discarded
  int Stderr = -1;                // the children's error output; -1: discarded
  // "NAME=value" each; nothing: the shim's own environment.
  std::optional<std::vector<std::string>> Env;
  std::function<bool()> ParentGone;  // true once the parent ended; empty: not watched
  // Zero or negative: the default above.
  Duration Interval{0};
  Duration InitTimeout{0};
  Duration Grace{0};
  Duration MinBackoff{0};
  Duration MaxBackoff{0};
  // The fixed waits of stopping and ending, shortened only by tests.
  Duration StopKillDelay{0};
  Duration ShutdownWait{0};
  std::function<void(const std::string&)> Logf;  // one message a call; empty: none
};

// Runs until a shutdown: the parent, the shim's own file or the application's input goes
// away, `stop` is requested (a shutdown signal), the application's output fails, or a
// watcher child reports another watcher (then ErrAlreadyRunning). Fails at once with "shim
// target is empty" or when the target cannot be made absolute.
base::Result<> Run(std::stop_token stop, Config cfg);

}  // namespace palvero::shim
