#include "clientcmd/install.h"

#include <sys/types.h>

#include <charconv>
#include <limits>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "clientcmd/tailnet.h"
#include "clientcmd/workspace.h"
#include "drivers/helpers.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "os/file.h"
#include "os/process.h"
#include "skill/skill.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::clientcmd {
namespace {

constexpr std::string_view kInstallUsage = "usage: palvero-client install <%s> [--log-level LEVEL]";
constexpr std::string_view kInstallAppUsage =
    "usage: palvero-client install %s [--log-level LEVEL] [--authkey-file FILE]%s";
constexpr std::string_view kProjectBoundUsage =
    " [--project DIR] [--agent NAME] [--server URL --workspace NAME]";
constexpr std::string_view kUninstallUsage = "usage: palvero-client uninstall <%s>";

constexpr std::string_view kHelpLogLevel = "installed client log level";
constexpr std::string_view kHelpAuthKeyFile =
    "also enrol this machine in a tailnet with the key in this file";
constexpr std::string_view kHelpProject =
    "project folder holding the workspace binding (cowork only; default: kept from the last "
    "install, else cowork in the palvero client home)";
constexpr std::string_view kHelpAgent =
    "agent name every Cowork chat's agent name starts with (cowork only; default: kept from the "
    "last install, else the agent this computer's Cowork joined as)";
constexpr std::string_view kHelpServer =
    "server whose --workspace the project folder joins (cowork only)";
constexpr std::string_view kHelpWorkspace =
    "workspace the project folder joins on --server (cowork only)";

constexpr std::string_view kErrProjectUnused =
    "--project is not used by %s: it uses the folder each chat works in";
constexpr std::string_view kErrAgentUnused =
    "--agent is not used by %s: each chat joins under the name it chooses";
constexpr std::string_view kErrServerUnused =
    "--server and --workspace are not used by %s: each chat joins in its own project folder";
constexpr std::string_view kErrServerWorkspace = "--server and --workspace go together";
constexpr std::string_view kErrInvalidAgent = "invalid --agent: %w";
constexpr std::string_view kErrNoProject = "project folder %s does not exist";
constexpr std::string_view kErrSkillWrite = "installed, but writing the palvero skill failed: %w";
constexpr std::string_view kErrEnroll = "installed, but tailnet enrolment failed: %w";
constexpr std::string_view kErrJoin = "installed, but joining workspace %s failed: %w";
constexpr std::string_view kErrSkillRemove =
    "uninstalled, but removing the palvero skill failed: %w";

constexpr std::string_view kInstalled = "installed palvero %s integration: %s\n%s\n";
constexpr std::string_view kSkill = "palvero skill: %s\n";
constexpr std::string_view kJoined = "joined workspace %s in %s\nmirror: %s\n";
constexpr std::string_view kWakesOff = "Cowork chats will not be woken when messages arrive: %v\n";
constexpr std::string_view kWakesFix = "To fix it, %s.\n";
constexpr std::string_view kWakesFixText =
    "run: palvero-client install cowork (it installs Claude Code if needed and has it sign in "
    "to the account Claude Desktop uses, through the browser)";
constexpr std::string_view kUninstalled = "uninstalled palvero %s integration\n";

constexpr std::string_view kCleared = "cleared %d client log file(s) in %s\n";
constexpr std::string_view kLogNotCleared = "client logs not cleared error=%v";
constexpr std::string_view kLogDirNotCleared = "client logs not cleared dir=%s error=%v";
constexpr std::string_view kLogInUse = "client log file in use, not cleared path=%s";

// The processes that keep a log of their own while they run, by file name prefix.
constexpr std::string_view kProcessLogPrefixes[] = {"gateway-p", "shim-p", "watch-p"};
constexpr std::string_view kLogSuffix = ".log";

void Print(int fd, std::string_view text) {
  (void)os::WriteAll(fd, text);
}

const drivers::Registry& RegistryOf(const InstallContext& ctx) {
  return ctx.registry ? *ctx.registry : drivers::Builtin();
}

base::Result<> ParseOptions(base::FlagSet& flags, const std::vector<std::string>& args,
                            int err_fd) {
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::string text;
    if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
    Print(err_fd, text + "Usage of " + flags.name() + ":\n" + flags.Defaults());
  }
  return parsed;
}

}  // namespace

bool LiveProcessLog(std::string_view name, const std::function<bool(int)>& alive) {
  if (!name.ends_with(kLogSuffix)) return false;
  for (std::string_view prefix : kProcessLogPrefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - kLogSuffix.size());
    // A process writes its ID without sign or leading zero; anything else is no process's.
    if (digits.empty() || digits[0] == '0') return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    long long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return alive(static_cast<int>(pid));
  }
  return false;
}

void clearClientLogs(int out_fd, const std::function<bool(int)>& alive) {
  auto home = workspace::ResolveClientHome();
  if (!home) {
    logging::L_warn(kLogNotCleared, home.error());
    return;
  }
  const std::string dir = base::JoinPath(*home, "logs");
  auto cleared = logging::ClearDirExcept(
      dir, [&](const std::string& name) { return LiveProcessLog(name, alive); });
  if (!cleared) {
    logging::L_warn(kLogDirNotCleared, dir, cleared.error());
    return;
  }
  Print(out_fd, base::Sprintf(kCleared, cleared->removed, dir));
  for (const std::string& path : cleared->failed) logging::L_warn(kLogInUse, path);
}

base::Result<> runInstall(std::stop_token stop, const std::vector<std::string>& args) {
  return runInstallWith(InstallContext{}, std::move(stop), args);
}

base::Result<> runInstallWith(const InstallContext& ctx, std::stop_token stop,
                              const std::vector<std::string>& args) {
  const drivers::Registry& registry = RegistryOf(ctx);
  if (args.empty()) return base::Errorf(kInstallUsage, base::Join(registry.Names(), "|"));
  const drivers::Driver* driver = TRY(registry.lookupClient(args[0]));
  const std::string& app = args[0];
  const bool project_bound = dynamic_cast<const drivers::ProjectBound*>(driver) != nullptr;

  std::string log_level, authkey_file, project, agent, server, workspace_slug;
  base::FlagSet flags("install " + app);
  flags.String("log-level", &log_level, "", std::string(kHelpLogLevel));
  flags.String("authkey-file", &authkey_file, "", std::string(kHelpAuthKeyFile));
  flags.String("project", &project, "", std::string(kHelpProject));
  flags.String("agent", &agent, "", std::string(kHelpAgent));
  flags.String("server", &server, "", std::string(kHelpServer));
  flags.String("workspace", &workspace_slug, "", std::string(kHelpWorkspace));
  TRY(ParseOptions(flags, std::vector<std::string>(args.begin() + 1, args.end()), ctx.err_fd));
  if (!flags.Args().empty()) {
    return base::Errorf(kInstallAppUsage, app, project_bound ? kProjectBoundUsage : "");
  }
  // An option given with an empty value still counts as given.
  const bool has_project = flags.Seen("project"), has_agent = flags.Seen("agent");
  const bool has_server = flags.Seen("server"), has_workspace = flags.Seen("workspace");
  if (!project_bound) {
    if (has_project) return base::Errorf(kErrProjectUnused, app);
    if (has_agent) return base::Errorf(kErrAgentUnused, app);
    if (has_server || has_workspace) return base::Errorf(kErrServerUnused, app);
  }
  if (has_server != has_workspace) return base::Error(std::string(kErrServerWorkspace));
  if (has_agent) {
    if (auto valid = workspace::ValidateAgentSlug(agent); !valid) {
      return base::Errorf(kErrInvalidAgent, valid.error());
    }
  }
  std::string project_dir;
  if (has_project) {
    project_dir = TRY(os::AbsPath(project));
    auto info = os::Stat(project_dir);
    if (!info || info->type != os::FileType::kDir) return base::Errorf(kErrNoProject, project_dir);
  }

  std::string client = ctx.client_path;
  if (client.empty()) client = TRY(os::ExecutablePath());
  const std::string shim = drivers::ShimPath(client);
  if (auto info = os::Stat(shim); !info || info->type == os::FileType::kDir) {
    return base::Errorf(kErrShimMissing, shim);
  }

  clearClientLogs(ctx.out_fd, os::ProcessAlive);

  const drivers::InstallOptions options{.ExecutablePath = client,
                                        .LogLevel = log_level,
                                        .ProjectDir = project_dir,
                                        .AgentBase = agent};
  const drivers::InstallResult result = TRY(driver->Install(options));
  Print(ctx.out_fd,
        base::Sprintf(kInstalled, driver->Name(), result.Location, result.Instructions));

  if (const auto* host = dynamic_cast<const drivers::SkillHost*>(driver)) {
    auto dir = host->SkillsDir(options);
    if (!dir) return base::Errorf(kErrSkillWrite, dir.error());
    auto written = skill::Write(*dir);
    if (!written) return base::Errorf(kErrSkillWrite, written.error());
    Print(ctx.out_fd, base::Sprintf(kSkill, *written));
  }

  if (flags.Seen("authkey-file")) {
    const TailnetIO io{.in_fd = ctx.in_fd, .out_fd = ctx.out_fd, .err_fd = ctx.err_fd};
    if (auto enrolled = runTailnetEnroll(stop, {"--authkey-file", authkey_file}, io); !enrolled) {
      return base::Errorf(kErrEnroll, enrolled.error());
    }
  }

  if (has_workspace) {
    auto mirror = joinProject(stop, server, result.ProjectDir, workspace_slug);
    if (!mirror) return base::Errorf(kErrJoin, workspace_slug, mirror.error());
    Print(ctx.out_fd, base::Sprintf(kJoined, workspace_slug, result.ProjectDir, *mirror));
  }

  if (driver->Name() == "cowork" && ctx.ready_cowork_wakes) {
    if (auto ready = ctx.ready_cowork_wakes(stop); !ready) {
      Print(ctx.out_fd, base::Sprintf(kWakesOff, ready.error()));
      Print(ctx.out_fd, base::Sprintf(kWakesFix, kWakesFixText));
      return base::Error::Wrap(
                 std::string(errWakesNotReady.text()) + ": " + ready.error().message(),
                 ready.error())
          .WithSentinel(errWakesNotReady);
    }
  }
  return base::Ok();
}

base::Result<> runUninstall(std::stop_token stop, const std::vector<std::string>& args) {
  return runUninstallWith(InstallContext{}, std::move(stop), args);
}

base::Result<> runUninstallWith(const InstallContext& ctx, std::stop_token,
                                const std::vector<std::string>& args) {
  const drivers::Registry& registry = RegistryOf(ctx);
  if (args.size() != 1) return base::Errorf(kUninstallUsage, base::Join(registry.Names(), "|"));
  const drivers::Driver* driver = TRY(registry.lookupClient(args[0]));
  TRY(driver->Uninstall(drivers::InstallOptions{}));
  if (const auto* host = dynamic_cast<const drivers::SkillHost*>(driver)) {
    auto dir = host->SkillsDir(drivers::InstallOptions{});
    if (!dir) return base::Errorf(kErrSkillRemove, dir.error());
    if (auto removed = skill::Remove(*dir); !removed) {
      return base::Errorf(kErrSkillRemove, removed.error());
    }
  }
  Print(ctx.out_fd, base::Sprintf(kUninstalled, driver->Name()));
  return base::Ok();
}

}  // namespace palvero::clientcmd
