/*
 * Runs the watch command: reads its flags, fills in the project and home folders, then hands over
 * to Run until that ends or a stop arrives. The caller's stop token and the process's shutdown
 * signals are joined into one token for Run. How Run ended is then mapped to an exit code.
 */
#include "watch/command.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/flags.h"
#include "command/command.h"
#include "logging/logging.h"
#include "os/process.h"
#include "os/signals.h"
#include "watch/watch.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::watch {
namespace {

constexpr std::string_view kFlagSet = "watch";
constexpr std::string_view kHelpSession = "conversation (Grok session) ID";
constexpr std::string_view kHelpProject = "project root; defaults to the working directory";
constexpr std::string_view kHelpOnce = "exit after printing the first line";
constexpr std::string_view kLogSignalsUnavailable = "watch shutdown signals not caught error=%v";
constexpr std::string_view kErrOnceDone = "watch ended after its line";

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

base::Result<> runWatch(std::stop_token stop, const std::vector<std::string>& args) {
  std::string session, project;
  bool once = false;
  base::FlagSet flags{std::string(kFlagSet)};
  flags.String("session", &session, os::GetenvOr(std::string(kEnvGrokSession)),
               std::string(kHelpSession));
  flags.String("project", &project, "", std::string(kHelpProject));
  flags.Bool("once", &once, false, std::string(kHelpOnce));
  if (auto parsed = flags.Parse(args); !parsed) {
    std::string text;
    // A request for help prints the usage alone; a bad flag puts its message first. Both return
    // the parse error.
    if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
    WriteStderr(text + "Usage of " + std::string(kFlagSet) + ":\n" + flags.Defaults());
    return parsed;
  }
  if (!flags.Args().empty() || session.empty()) return base::Error(std::string(kWatchUsage));

  // Filled in before the normalising below, so a defaulted folder gets the same treatment as one
  // given by flag.
  if (project.empty()) project = TRY(os::WorkingDir());
  project = workspace::NormalizeClientPath(project);
  const std::string home = TRY(workspace::ResolveClientHome());

  std::unique_ptr<os::ShutdownSignals> signals;
  if (auto installed = os::ShutdownSignals::Install()) {
    signals = std::move(*installed);
  } else {
    // Not fatal: the watch goes on with an empty token in place of the signals', which never asks
    // for a stop, leaving the caller's token to end it.
    logging::L_warn(kLogSignalsUnavailable, installed.error());
  }
  base::LinkedStop run(stop, signals ? signals->token() : std::stop_token());

  base::Result<> result =
      Run(run.token(),
          Options{.Home = home, .ProjectRoot = project, .SessionID = session, .Once = once}, 1);
  // Tells a run that was asked to stop from one that ended by itself, as both can return success.
  const bool signalled = (signals && signals->signal() != 0) || stop.stop_requested();
  if (!result) {
    if (base::Is(result.error(), ErrAlreadyRunning)) {
      return command::WithExitCode(std::move(result).error(), AlreadyRunningExitCode);
    }
    return result;
  }
  // Carried as an error only to give the caller a distinct exit code after the printed line. A
  // stopped run skips this and ends as a plain success.
  if (once && !signalled)
    return command::WithExitCode(base::Error(std::string(kErrOnceDone)), OnceExitCode);
  return base::Ok();
}

}  // namespace palvero::watch
