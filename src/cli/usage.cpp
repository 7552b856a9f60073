#include "cli/usage.h"

#include <span>

namespace palvero::cli {

namespace {

struct Row {
  std::string_view name;
  std::string_view description;
};

constexpr std::string_view kClientTitle = "Agent Convoq client";
constexpr std::string_view kServerTitle = "Agent Convoq server";
constexpr std::string_view kClientUsageLine =
    "palvero-client [logging options] <command> [arguments]";
constexpr std::string_view kServerUsageLine = "palvero [logging options] <command> [arguments]";
constexpr std::string_view kClientLogFile =
    "Append all logs to PATH instead of per-agent log files";
constexpr std::string_view kServerLogFile = "Append logs to PATH";

constexpr size_t kOptionWidth = 21;
constexpr size_t kCommandWidth = 20;

constexpr Row kOptionsBeforeLogFile[] = {
    {"--log-level LEVEL", "fatal, error, warn, info, debug, or trace"},
    {"--debug, -d", "Alias for --log-level debug"},
    {"--trace, -t", "Alias for --log-level trace"},
};
constexpr std::string_view kLogFileOption = "--log-file PATH";
constexpr Row kOptionsAfterLogFile[] = {
    {"--no-file-log", "Disable file logging (enabled by default)"},
    {"--color", "Force terminal colors"},
    {"--no-color", "Disable terminal colors"},
};

constexpr Row kClientCommands[] = {
    {"install <client>",
     "Install a client integration (claude, cowork, cursor, grok, omp, opencode)"},
    {"uninstall <client>", "Remove a client integration"},
    {"hook <client> <ev>", "Run a client hook (run by the agent client only)"},
    {"mcp", "Run the local stdio MCP gateway (run by the agent client only)"},
    {"watch --session ID", "Print inbox message lines for an agent's background watcher"},
    {"workspace join", "Join a workspace"},
    {"workspace status", "Show the current binding"},
    {"workspace leave", "Leave the current workspace"},
    {"status", "Show palvero status"},
    {"doctor", "Diagnose the installation"},
    {"tailnet enroll", "Store a tailnet auth key for this machine"},
    {"tailnet status", "Show tailnet enrolment and live gateways"},
    {"tailnet forget", "Remove the stored tailnet auth key"},
    {"update [--check]", "Update this client from its server's signed build (--server URL)"},
    // The invitation on standard input: on the command line every user could read it.
    {"invite accept -",
     "Connect this machine's agent apps with an invite read from standard input (--app NAME, "
     "--project DIR)"},
    {"version", "Print the version"},
    {"skill", "Print the palvero skill: how agents use palvero and what not to do"},
    {"help", "Show this help"},
};

constexpr Row kServerCommands[] = {
    {"server",
     "Run the palvero server (listens on 0.0.0.0:7070 by default; --tailnet joins a tailnet)"},
    {"workspace create", "Create a server workspace"},
    {"version", "Print the version"},
    {"help", "Show this help"},
};

void AppendRow(std::string& out, const Row& row, size_t width) {
  out += "  ";
  out += row.name;
  if (row.name.size() < width) out.append(width - row.name.size(), ' ');
  out += row.description;
  out += '\n';
}

}  // namespace

const std::string_view kAgentsNotice =
    "Agents: use your convoq_* tools, not these commands. Read \"palvero-client skill\"\n"
    "first: it explains how palvero works and which commands you may run (doctor,\n"
    "status, version, skill, and invite accept when your user gives you an invite).";

std::string UsageText(std::string_view role) {
  const bool server = role == kRoleServer;
  std::string out;
  out += server ? kServerTitle : kClientTitle;
  out += "\n\n";
  if (!server) {
    out += kAgentsNotice;
    out += "\n\n";
  }
  out += "Usage:\n  ";
  out += server ? kServerUsageLine : kClientUsageLine;
  out += "\n\nLogging options:\n";
  for (const Row& row : kOptionsBeforeLogFile) AppendRow(out, row, kOptionWidth);
  AppendRow(out, {kLogFileOption, server ? kServerLogFile : kClientLogFile}, kOptionWidth);
  for (const Row& row : kOptionsAfterLogFile) AppendRow(out, row, kOptionWidth);
  out += "\nCommands:\n";
  std::span<const Row> commands =
      server ? std::span<const Row>(kServerCommands) : std::span<const Row>(kClientCommands);
  for (const Row& row : commands) AppendRow(out, row, kCommandWidth);
  return out;
}

void PrintUsage(std::ostream& out, std::string_view role) {
  out << UsageText(role);
  out.flush();
}

}  // namespace palvero::cli
