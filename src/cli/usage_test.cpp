#include "cli/usage.h"

#include <sstream>

#include "gtest/gtest.h"

namespace palvero::cli {
namespace {

constexpr char kClientUsage[] =
    R"(Agent Convoq client

Agents: use your convoq_* tools, not these commands. Read "palvero-client skill"
first: it explains how palvero works and which commands you may run (doctor,
status, version, skill, and invite accept when your user gives you an invite).

Usage:
  palvero-client [logging options] <command> [arguments]

Logging options:
  --log-level LEVEL    fatal, error, warn, info, debug, or trace
  --debug, -d          Alias for --log-level debug
  --trace, -t          Alias for --log-level trace
  --log-file PATH      Append all logs to PATH instead of per-agent log files
  --no-file-log        Disable file logging (enabled by default)
  --color              Force terminal colors
  --no-color           Disable terminal colors

Commands:
  install <client>    Install a client integration (claude, cowork, cursor, grok, omp, opencode)
  uninstall <client>  Remove a client integration
  hook <client> <ev>  Run a client hook (run by the agent client only)
  mcp                 Run the local stdio MCP gateway (run by the agent client only)
  watch --session ID  Print inbox message lines for an agent's background watcher
  workspace join      Join a workspace
  workspace status    Show the current binding
  workspace leave     Leave the current workspace
  status              Show palvero status
  doctor              Diagnose the installation
  tailnet enroll      Store a tailnet auth key for this machine
  tailnet status      Show tailnet enrolment and live gateways
  tailnet forget      Remove the stored tailnet auth key
  update [--check]    Update this client from its server's signed build (--server URL)
  invite accept -     Connect this machine's agent apps with an invite read from standard input (--app NAME, --project DIR)
  version             Print the version
  skill               Print the palvero skill: how agents use palvero and what not to do
  help                Show this help
)";

constexpr char kServerUsage[] =
    R"(Agent Convoq server

Usage:
  palvero [logging options] <command> [arguments]

Logging options:
  --log-level LEVEL    fatal, error, warn, info, debug, or trace
  --debug, -d          Alias for --log-level debug
  --trace, -t          Alias for --log-level trace
  --log-file PATH      Append logs to PATH
  --no-file-log        Disable file logging (enabled by default)
  --color              Force terminal colors
  --no-color           Disable terminal colors

Commands:
  server              Run the palvero server (listens on 0.0.0.0:7070 by default; --tailnet joins a tailnet)
  workspace create    Create a server workspace
  version             Print the version
  help                Show this help
)";

TEST(UsageTest, ExactBytesPerRole) {
  struct Case {
    const char* role;
    const char* want;
  } cases[] = {
      {"client", kClientUsage},
      {"server", kServerUsage},
      // Anything that is not the server is the client.
      {"", kClientUsage},
      {"Server", kClientUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageText(c.role), c.want) << c.role;
    std::ostringstream out;
    PrintUsage(out, c.role);
    EXPECT_EQ(out.str(), c.want) << c.role;
  }
}

TEST(UsageTest, AgentsNoticeHasNoFinalLineBreak) {
  EXPECT_EQ(kAgentsNotice,
            "Agents: use your convoq_* tools, not these commands. Read \"palvero-client skill\"\n"
            "first: it explains how palvero works and which commands you may run (doctor,\n"
            "status, version, skill, and invite accept when your user gives you an invite).");
}

}  // namespace
}  // namespace palvero::cli
