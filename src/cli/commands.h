#pragma once

// The command functions the command layer dispatches to. They belong to the components of
// each program, so each program's main hands in the ones it has; the server program links no
// client component and the client program no server one.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace palvero::cli {

// One command: a cancellation token and the arguments after the command word (after
// "workspace" for the workspace family); no error on success.
using CommandFunc =
    std::function<base::Result<>(std::stop_token, const std::vector<std::string>& args)>;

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

// The detail of a command's error that asks for an exit code of its own (the watcher's 3 for
// a conversation another watcher holds): the entry exits with it and logs no failure.
struct ExitCode final : base::ErrorDetail {
  explicit ExitCode(int c) : code(c) {}
  int code;
};
// The error with the exit code attached.
base::Error WithExitCode(base::Error err, int code);

// A command whose component is not in this build: fails with "<name>: not available in this
// build".
CommandFunc Unavailable(const std::string& name);
// Every command unavailable and an empty skill text; a program's main replaces what it has.
Commands UnavailableCommands();

}  // namespace palvero::cli
