#pragma once

// One command of a program, as the command entry calls it and the components provide it,
// and the command that a build leaves out.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace palvero::command {

// One command: a cancellation token and the arguments after the command word (after
// "workspace" for the workspace family); no error on success.
using CommandFunc =
    std::function<base::Result<>(std::stop_token, const std::vector<std::string>& args)>;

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

}  // namespace palvero::command
