#pragma once

// The inbox watcher: it long-polls the server's events route for one conversation and turns
// each new inbox message into one "palvero " line, printed (the `watch` command, whose output
// the agent application shows its agent) or handed to a delivery callback (the gateway's
// in-process watchers).
//
//   auto done = watch::Run(stop, {.Home = home, .ProjectRoot = root, .SessionID = id}, 1);
//
// One watcher runs per conversation on a machine: it holds an exclusive lock on the
// conversation's lock file while it runs, and touches its heartbeat file every 5 seconds, so
// other processes (hooks, drivers, the gateway's status tool) can tell with Running whether
// it runs. The messages it has shown are kept in a state file, so a restarted watcher does not
// show them again.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "mirror/client.h"

namespace palvero::watch {

using namespace std::chrono_literals;

inline constexpr base::Duration pollWait = 50s;          // asked of the server per long poll
inline constexpr base::Duration pollTimeout = 65s;       // deadline of one poll
inline constexpr base::Duration heartbeatInterval = 5s;  // heartbeat period
inline constexpr base::Duration HeartbeatMaxAge = 15s;   // younger means running
inline constexpr base::Duration unassignedDelay = 10s;   // unbound project, unassigned conversation
inline constexpr base::Duration retryDelay = 5s;         // after a failed poll or delivery
inline constexpr base::Duration defaultSettle = 2s;      // before a batch line
inline constexpr base::Duration defaultLockWait = 5s;    // how long to try for the lock
inline constexpr base::Duration lockRetry = 200ms;       // between tries for the lock
inline constexpr int AlreadyRunningExitCode = 3;
inline constexpr int OnceExitCode = 3;

// Another watcher holds the conversation's lock.
inline constexpr base::Sentinel ErrAlreadyRunning{"watcher already running for this conversation"};
// Returned by a delivery callback when the application's conversation is gone; ends Run.
inline constexpr base::Sentinel ErrSessionGone{"client session no longer exists"};
// Returned by a delivery callback that cannot deliver now; the line is offered again later.
inline constexpr base::Sentinel ErrDeferred{"delivery deferred"};

inline constexpr std::string_view kErrNoSession = "watch requires a session ID";
inline constexpr std::string_view kAlreadyRunningLine =
    "watcher already running for this session; not starting another";

// The files of one conversation's watcher: home/state/<project key>/watch/<sha256 of the
// conversation ID><suffix>.
struct Paths {
  std::string Dir;
  std::string State;      // ".json": the messages already shown
  std::string Heartbeat;  // ".heartbeat": its modification time says the watcher is alive
  std::string Reminded;   // ".reminded": when the agent was last reminded to start a watcher
  std::string StopBlock;  // ".stopblocks": kept by a driver; the watcher leaves it alone
  std::string Lock;       // ".lock": locked while a watcher runs
};

// Fails only when the project key fails.
base::Result<Paths> PathsFor(std::string_view home, std::string_view project,
                             std::string_view conversation_id);
// The conversation's paths when the ID is not empty, the project (the working folder when
// empty) is bound, the client home resolves and the conversation holds an agent name there.
std::optional<Paths> AssignedPaths(std::string_view project, std::string_view conversation_id);
// A watcher runs for the conversation: it is assigned and its heartbeat is younger than
// HeartbeatMaxAge.
bool Running(std::string_view project, std::string_view conversation_id);
// True at most once per `interval` while no watcher runs for the assigned conversation: the
// reminder file is then touched.
bool ReminderDue(std::string_view project, std::string_view conversation_id,
                 base::Duration interval);
// Forgets when the agent was last reminded.
void ResetReminder(std::string_view project, std::string_view conversation_id);
// The file exists and was modified less than `max_age` ago.
bool Fresh(const std::string& path, base::Duration max_age);
// Sets the file's times to now; a missing file is written (0600) holding the time.
base::Result<> Touch(const std::string& path);

// The shell command an agent runs to start its watcher through the shim. Both the path and
// the ID are quoted for a POSIX shell unless they hold only characters that need no quoting.
std::string Command(std::string_view shim_path, std::string_view conversation_id);

// Hands one line over; `urgent` for the line of a single urgent or control message.
using DeliverFunc =
    std::function<base::Result<>(std::stop_token stop, const std::string& line, bool urgent)>;

// The loop's pauses; tests shorten them.
struct LoopPauses {
  base::Duration Unassigned = unassignedDelay;
  base::Duration Retry = retryDelay;
};

struct Options {
  std::string Home;         // client home
  std::string ProjectRoot;  // project folder
  std::string SessionID;    // conversation ID; required
  // None: one built for the binding's server, and built anew when the binding names another.
  std::optional<mirror::HTTPClient> Client;
  base::Duration Settle{0};    // zero or less: defaultSettle
  base::Duration LockWait{0};  // zero or less: defaultLockWait
  DeliverFunc Deliver;         // none: lines are written to the output
  bool Once = false;           // end after the first pass that delivered a line
  LoopPauses Pauses;
};

// Runs the watcher until `stop` stops (no error), the first line with Once (no error), or the
// callback reports ErrSessionGone. Lines go to `out_fd` when there is no callback (-1: they are
// dropped). Fails with ErrAlreadyRunning when another watcher holds the conversation. The
// heartbeat ends and its file is removed before Run returns, so other processes see at once
// that this watcher stopped.
base::Result<> Run(std::stop_token stop, const Options& options, int out_fd);

}  // namespace palvero::watch
