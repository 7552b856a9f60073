#pragma once

// The command functions the command layer dispatches to. They belong to the components of
// each program, so each program's main hands in the ones it has; the server program links no
// client component and the client program no server one.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "command/command.h"

namespace palvero::cli {

using command::CommandFunc;
using command::Unavailable;

struct Commands {
  // The client role's commands.
  CommandFunc run_mcp;
  CommandFunc run_update;
  CommandFunc run_hook;
  CommandFunc run_watch;
  CommandFunc run_install;
  CommandFunc run_uninstall;
  CommandFunc run_invite;
  CommandFunc run_status;
  CommandFunc run_doctor;
  CommandFunc run_tailnet;
  // Both roles: join, status and leave in the client, create in the server.
  CommandFunc run_workspace;
  // The server role's "server".
  CommandFunc run_server;
  // What the client's "skill" prints, unchanged.
  std::function<std::string()> skill_text;
  // Connects the mirror's ClientBuildsSeen hook to the updater's Consider; the client role
  // calls it before dispatching any command.
  std::function<void()> set_client_builds_seen;
};

// Every command unavailable and an empty skill text; a program's main replaces what it has.
Commands UnavailableCommands();

}  // namespace palvero::cli
