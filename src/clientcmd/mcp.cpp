/*
 * Runs one gateway for one project, from settling the project folder to the final exit record.
 * runMCP supplies the driver lookup and hands over to runMCPIn, which joins several stop causes
 * into one stop source, gathers the driver's contributions into the gateway options and blocks in
 * RunOn. The watcher thread reports through a shared ExitReason, which outranks a signal or a
 * serving error when the exit record is chosen. The threads refer to locals of runMCPIn, so once
 * they may be running, every return goes through clean_up.
 */
#include "clientcmd/mcp.h"

#include <thread>

#include "base/cancel.h"
#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "buildinfo.h"
#include "clientcmd/tailnet_runtime.h"
#include "drivers/registry.h"
#include "gateway/gateway.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "os/process.h"
#include "os/signals.h"
#include "workspace/binding.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::clientcmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchInterval = 1s;

constexpr std::string_view kLogProcess =
    "gateway process pid=%d ppid=%d args=%q cwd=%s exe=%s exe_size=%d exe_mtime=%s project=%s "
    "level=%s";
constexpr std::string_view kLogBindingNone = "gateway binding none";
constexpr std::string_view kLogBindingInvalid = "gateway binding invalid error=%v";
constexpr std::string_view kLogBinding = "gateway binding workspace=%s server=%s";
constexpr std::string_view kLogStartupError = "gateway exit reason=startup error error=%v";
constexpr std::string_view kLogPruned = "client logs pruned removed=%d older_than=%s";
constexpr std::string_view kLogSignalsUnavailable = "gateway shutdown signals not caught error=%v";
constexpr std::string_view kLogWatcherDisabled = "MCP executable watcher disabled path=%s error=%v";
constexpr std::string_view kLogInstructions = "gateway startup instructions added bytes=%d";
constexpr std::string_view kLogSkillFolderUnknown = "skill folder unknown error=%v";
constexpr std::string_view kLogSkillNotWritten = "skill not written dir=%s error=%v";
constexpr std::string_view kLogSkillWritten = "skill written dir=%s";
constexpr std::string_view kLogExitReason = "gateway exit reason=%s";
constexpr std::string_view kLogExitSignal = "gateway exit reason=signal";
constexpr std::string_view kLogExitError = "gateway exit reason=error error=%v";
constexpr std::string_view kLogExitStdin = "gateway exit reason=stdin closed";
constexpr std::string_view kLogTailnetNotStarted = "tailnet node not started error=%v";

}  // namespace

void ExitReason::Put(std::string_view reason) {
  std::lock_guard lock(mu_);
  // A later reason is dropped, so the first cause is the one logged.
  if (!reason_) reason_ = std::string(reason);
}

std::optional<std::string> ExitReason::Take() {
  std::lock_guard lock(mu_);
  // The reason is copied out and stays in place, so a second call returns it again.
  return reason_;
}

bool executableFileChanged(const os::FileInfo& start, const os::FileInfo& now) {
  // Any difference counts, so an older modification time is a change too; the file mode is not
  // compared.
  return start.size != now.size || start.mtime_ns != now.mtime_ns || !os::SameFile(start, now);
}

void watchExecutable(std::stop_token stop, const std::string& path, const os::FileInfo& start,
                     const std::function<void()>& cancel, ExitReason& reasons) {
  // The sleep comes first, so a change is noticed at the next check, up to an interval later, and
  // a stop ends the loop without another look at the file.
  while (base::SleepFor(stop, kWatchInterval)) {
    auto now = os::Stat(path);
    // Any failure to read the file's facts counts, not just a missing file.
    if (!now) {
      reasons.Put(kReasonExecutableUnavailable);
      cancel();
      return;
    }
    if (executableFileChanged(start, *now)) {
      // The reason goes in before the cancel: cancelling lets RunOn return, and the serving thread
      // could otherwise read an empty ExitReason and log another cause.
      reasons.Put(kReasonExecutableChanged);
      cancel();
      return;
    }
  }
}

void logGatewayHeader(const std::string& root) {
  // Facts that can't be read become empty or zero, so the process record is written regardless.
  const std::string cwd = os::WorkingDir().value_or("");
  const std::string exe = os::ExecutablePath().value_or("");
  int64_t size = 0;
  std::string mtime;
  if (auto info = os::Stat(exe)) {
    size = info->size;
    mtime = base::FormatRFC3339(base::Time::FromUnixNanos(info->mtime_ns).Local());
  }
  const std::vector<std::string> args = os::ProgramArguments().value_or(std::vector<std::string>{});
  logging::L_info(kLogProcess, os::ProcessID(), os::ParentProcessID(), args, cwd, exe, size, mtime,
                  root, logging::LevelName(logging::GetLevel()));
  // No binding is an ordinary state. An invalid one is just a warning here, although building the
  // gateway then fails on it.
  auto binding = workspace::ReadBinding(root);
  if (!binding) {
    if (base::IsNotExist(binding.error())) {
      logging::L_info(kLogBindingNone);
    } else {
      logging::L_warn(kLogBindingInvalid, binding.error());
    }
    return;
  }
  logging::L_info(kLogBinding, binding->Workspace, workspace::DisplayServerURL(binding->Server));
}

void syncSkill(const drivers::SkillHost& host, const SkillSync& sync) {
  auto dir = host.SkillsDir(drivers::InstallOptions{});
  if (!dir) {
    logging::L_warn(kLogSkillFolderUnknown, dir.error());
    return;
  }
  auto written = sync(*dir);
  if (!written) {
    logging::L_warn(kLogSkillNotWritten, *dir, written.error());
  } else if (*written) {
    // A false result means the file was already up to date, and nothing is logged.
    logging::L_info(kLogSkillWritten, *dir);
  }
}

base::Result<> runMCP(std::stop_token stop, const std::vector<std::string>& args) {
  return runMCPIn(std::move(stop), args, MCPSurroundings{.lookup_driver = drivers::Lookup});
}

base::Result<> runMCPIn(std::stop_token stop, const std::vector<std::string>& args,
                        const MCPSurroundings& surroundings) {
  // Checked ahead of the header, so a stray word leaves no process record.
  if (!args.empty()) return base::Error(std::string(kMCPUsage));

  // An unexpanded placeholder such as "${workspaceFolder}" yields an empty root here, and the
  // working directory is used instead.
  std::string root = workspace::ProjectDirFromEnv(os::GetenvOr(std::string(kEnvProjectDir)));
  if (root.empty()) root = TRY(os::WorkingDir());
  root = workspace::NormalizeClientPath(root);
  logGatewayHeader(root);

  auto home = workspace::ResolveClientHome();
  if (!home) {
    logging::L_error(kLogStartupError, home.error());
    return std::move(home).error();
  }
  if (int pruned = logging::PruneDir(base::JoinPath(*home, "logs"), kClientLogMaxAge); pruned > 0) {
    logging::L_info(kLogPruned, pruned, base::FormatDuration(kClientLogMaxAge));
  }

  // The run context ends with a shutdown signal, with the command's own context, or when the
  // watcher cancels it.
  std::unique_ptr<os::ShutdownSignals> signals;
  if (auto installed = os::ShutdownSignals::Install()) {
    signals = std::move(*installed);
  } else {
    logging::L_warn(kLogSignalsUnavailable, installed.error());
  }
  std::stop_source run;
  auto cancel = [&run] { run.request_stop(); };
  // If `stop` has already been requested, the callback runs inside this constructor and the run
  // starts out cancelled.
  std::stop_callback on_stop(stop, cancel);
  std::optional<std::stop_callback<decltype(cancel)>> on_signal;
  if (signals) on_signal.emplace(signals->token(), cancel);
  ExitReason reasons;

  std::jthread watcher;
  if (os::GetenvOr(std::string(kEnvDisableExecWatch)) != "1") {
    if (auto exe = os::ExecutablePath()) {
      if (auto facts = os::Stat(*exe)) {
        // The path and starting facts are copied because they go out of scope before the thread
        // ends. The thread heeds the token of `run`, not the jthread's own, so `run` must be
        // stopped before it can be joined.
        watcher = std::jthread([&, path = *exe, start = *facts] {
          watchExecutable(run.get_token(), path, start, cancel, reasons);
        });
      } else {
        logging::L_warn(kLogWatcherDisabled, *exe, facts.error());
      }
    }
  }

  const std::string client = os::GetenvOr(std::string(kEnvClient));
  const drivers::Driver* driver =
      surroundings.lookup_driver ? surroundings.lookup_driver(client) : nullptr;
  gateway::Options options{
      .ProjectRoot = root, .ClientHome = *home, .Version = buildinfo::kVersion};
  const drivers::Background* background = nullptr;
  if (driver) {
    options.CallerSource = driver->CallerSource();
    // These functions keep the plain driver pointer, so the driver must outlive the gateway.
    options.JoinAddendum = [driver](const std::string& c) { return driver->JoinAddendum(c); };
    options.WatcherInstruction = [driver](const std::string& c) {
      return driver->WatcherInstruction(c);
    };
    options.ExtraInstructions = driver->StartupInstructions(root);
    // Optional abilities are found by cast; a driver without one gives null and that contribution
    // is left out.
    if (const auto* extender = dynamic_cast<const drivers::GatewayExtender*>(driver)) {
      options.Extension = extender->GatewayExtension(root, *home);
    }
    // The thread holds its own copy of the sync function and a plain host pointer, so it uses no
    // locals of this call, but the driver must outlive it.
    if (const auto* host = dynamic_cast<const drivers::SkillHost*>(driver);
        host && surroundings.sync_skill) {
      // Not waited for: the skill file is the application's business, not the gateway's.
      std::thread([host, sync = surroundings.sync_skill] { syncSkill(*host, sync); }).detach();
    }
    background = dynamic_cast<const drivers::Background*>(driver);
  }
  if (!options.ExtraInstructions.empty()) {
    logging::L_info(kLogInstructions, options.ExtraInstructions.size());
  }
  // A project bound to a tailnet server gets this process's own node, and the proxy that
  // carries the machine's short-lived processes through it; a join may start them later.
  auto tailnet_runtime = std::make_shared<tailnetRuntime>(os::AbsPath(*home).value_or(*home),
                                                          os::AbsPath(root).value_or(root));
  options.Tailnet = [tailnet_runtime](const std::string& server_url) {
    return tailnet_runtime->Ensure(server_url);
  };
  if (auto binding = workspace::ReadBinding(root);
      binding && workspace::IsTailnet(binding->Server)) {
    // A node that fails to start is not fatal: the gateway is still built and served.
    if (auto started = tailnet_runtime->Ensure(binding->Server); !started) {
      logging::L_warn(kLogTailnetNotStarted, started.error());
    }
  }

  std::thread background_task;
  // The driver's task is joined while the tailnet runtime is still open. The second stop request
  // matters when there was no such task: after a closed input nothing else has stopped the
  // watcher, and its join would not return. The signal callback goes before the object whose token
  // it is registered on.
  auto clean_up = [&] {
    if (background_task.joinable()) {
      run.request_stop();
      background_task.join();
    }
    tailnet_runtime->Close();
    run.request_stop();
    if (watcher.joinable()) watcher.join();
    on_signal.reset();
    signals.reset();
  };

  auto gw = gateway::NewGatewayWithOptions(run.get_token(), std::move(options));
  if (!gw) {
    logging::L_error(kLogStartupError, gw.error());
    clean_up();
    return std::move(gw).error();
  }
  // Started after the gateway exists, so a failed start-up has no driver task to end.
  if (background) {
    background_task = std::thread([&] { background->RunBackground(run.get_token(), root); });
  }

  base::Result<> served = (*gw)->RunOn(run.get_token(), surroundings.in_fd, surroundings.out_fd);

  base::Result<> outcome = base::Ok();
  // The order decides the record: a watcher reason wins even when serving also failed, and the
  // outcome stays Ok. Just the serving-error branch returns an error.
  if (auto reason = reasons.Take()) {
    logging::L_warn(kLogExitReason, *reason);
  } else if (signals && signals->signal() != 0 && !stop.stop_requested()) {
    logging::L_info(kLogExitSignal);
  } else if (!served) {
    logging::L_error(kLogExitError, served.error());
    outcome = std::move(served).error();
  } else {
    logging::L_info(kLogExitStdin);
  }
  // Runs after the exit cause is chosen, because it destroys the signals object read above.
  clean_up();
  gw->reset();
  return outcome;
}

}  // namespace palvero::clientcmd
