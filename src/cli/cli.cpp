#include "cli/cli.h"

#include <algorithm>
#include <iostream>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "buildinfo.h"
#include "logging/logging.h"
#include "os/process.h"
#include "os/terminal.h"
#include "workspace/home.h"

namespace palvero::cli {

namespace {

constexpr std::string_view kEnvLogLevel = "PALVERO_LOG_LEVEL";
constexpr std::string_view kEnvFileLog = "PALVERO_FILE_LOG";
constexpr std::string_view kEnvLogFile = "PALVERO_LOG_FILE";
constexpr std::string_view kEnvGrokHookEvent = "GROK_HOOK_EVENT";
constexpr std::string_view kEnvClient = "PALVERO_CLIENT";

constexpr std::string_view kErrLogLevelValue = "--log-level requires a value";
constexpr std::string_view kErrLogFilePath = "--log-file requires a path";
constexpr std::string_view kErrResolveLogDir = "resolve log directory: %v";
constexpr std::string_view kErrResolveServerLogDir = "resolve server log directory: %v";
constexpr std::string_view kErrFileLogging = "file logging unavailable: %v";

constexpr std::string_view kRecordStarted =
    "process started component=%s level=%s file_log=%t log_path=%s";
constexpr std::string_view kRecordCommand = "cli command=%s args=%v";
constexpr std::string_view kRecordFailed = "command failed error=%v";
constexpr std::string_view kRecordServerWorkspace = "server workspace command supports create only";
constexpr std::string_view kRecordServerUnknown = "server command not implemented command=%s";
constexpr std::string_view kRecordClientWorkspaceCreate =
    "workspace create belongs to the palvero server binary";
constexpr std::string_view kRecordClientUnknown = "client command not implemented command=%s";
constexpr std::string_view kConsoleRefusal =
    "palvero-client %s is run by the agent client, not by hand.";

constexpr std::string_view kInviteMarker = "palvero-invite:";
constexpr std::string_view kHookFallbackLog = "unassigned.unknown.log";
constexpr std::string_view kServerLogName = "palvero-server.log";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  return os::Getenv(name);
}

void ToStderr(std::string_view text) {
  std::cerr << text << '\n';
  std::cerr.flush();
}

void ToStdout(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

std::vector<std::string> Tail(const std::vector<std::string>& v) {
  if (v.empty()) return {};
  return std::vector<std::string>(v.begin() + 1, v.end());
}

std::string ComponentName(const std::vector<std::string>& rest) {
  if (rest.empty()) return "cli";
  if (rest[0] == "hook" && rest.size() > 1) return "hook-" + rest[1];
  return rest[0];
}

// "version --build": the build time in UTC to the second, or nothing when it is unknown.
std::string BuildTimeLine() {
  auto t = base::ParseRFC3339(base::TrimSpace(buildinfo::kBuildTime));
  if (!t) return {};
  return base::FormatRFC3339(t->UTC()) + "\n";
}

bool IsHelpWord(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

}  // namespace

base::Result<ParsedArgs> ParseLoggingOptions(const std::vector<std::string>& args,
                                             const EnvLookup& env) {
  auto get = [&env](std::string_view name) { return env(std::string(name)).value_or(""); };
  ParsedArgs out;
  std::string level_name(base::TrimSpace(get(kEnvLogLevel)));
  if (level_name.empty()) level_name = "info";
  out.options.file_enabled = get(kEnvFileLog) != "0";
  out.options.file_path = std::string(base::TrimSpace(get(kEnvLogFile)));
  out.options.color_mode = "auto";

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--debug" || a == "-d") {
      level_name = "debug";
    } else if (a == "--trace" || a == "-t") {
      level_name = "trace";
    } else if (a == "--no-file-log") {
      out.options.file_enabled = false;
    } else if (a == "--color") {
      out.options.color_mode = "always";
    } else if (a == "--no-color") {
      out.options.color_mode = "never";
    } else if (a == "--log-level") {
      if (i + 1 >= args.size()) return base::Error(std::string(kErrLogLevelValue));
      level_name = args[++i];
    } else if (StartsWith(a, "--log-level=")) {
      level_name = a.substr(std::string_view("--log-level=").size());
    } else if (a == "--log-file") {
      if (i + 1 >= args.size()) return base::Error(std::string(kErrLogFilePath));
      out.options.file_path = args[++i];
      out.options.file_enabled = true;
    } else if (StartsWith(a, "--log-file=")) {
      out.options.file_path = a.substr(std::string_view("--log-file=").size());
      out.options.file_enabled = true;
    } else {
      break;
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  out.options.level = TRY(logging::ParseLevel(level_name));
  out.options.level_name = base::ToLowerASCII(level_name);
  return out;
}

base::Result<ParsedArgs> ParseLoggingOptions(const std::vector<std::string>& args) {
  return ParseLoggingOptions(args, ProcessEnv);
}

std::string ClientLogName(const std::vector<std::string>& rest, int pid) {
  if (!rest.empty()) {
    if (rest[0] == "mcp") return base::Sprintf("gateway-p%d.log", pid);
    if (rest[0] == "watch") return base::Sprintf("watch-p%d.log", pid);
    if (rest[0] == "hook") return std::string(kHookFallbackLog);
  }
  return "cli.log";
}

std::vector<std::string> MaskInvites(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    out.push_back(a.find(kInviteMarker) != std::string::npos ? std::string(kInviteMask) : a);
  }
  return out;
}

int Run(const std::vector<std::string>& args, std::string_view role, const Commands& commands) {
  auto parsed = ParseLoggingOptions(args);
  if (!parsed) {
    ToStderr(parsed.error().message());
    return 2;
  }
  LoggingOptions opts = parsed->options;
  const std::vector<std::string>& rest = parsed->rest;
  const bool client = role == kRoleClient;
  // The server's usage is only printed: asking for it leaves no log folder in the working
  // folder, which may be anywhere.
  if (!client && (rest.empty() || IsHelpWord(rest[0]))) opts.file_enabled = false;

  std::string default_file, log_dir;
  if (opts.file_enabled && opts.file_path.empty()) {
    if (client) {
      auto home = workspace::ResolveClientHome();
      if (!home) {
        ToStderr(base::Sprintf(kErrResolveLogDir, home.error()));
        return 1;
      }
      log_dir = base::JoinPath(*home, "logs");
      default_file = base::JoinPath(log_dir, ClientLogName(rest, os::ProcessID()));
    } else {
      auto wd = os::WorkingDir();
      if (!wd) {
        ToStderr(base::Sprintf(kErrResolveServerLogDir, wd.error()));
        return 1;
      }
      default_file = base::JoinPath(*wd, "data", "logs", kServerLogName);
    }
  }

  if (opts.color_mode == "never") {
    os::Setenv("NO_COLOR", "1");
  } else if (opts.color_mode == "always") {
    os::Unsetenv("NO_COLOR");
    os::Setenv("CLICOLOR_FORCE", "1");
  }

  const std::string component = ComponentName(rest);
  const bool hook_component = StartsWith(component, "hook-");
  // The program's path is read now, before an update can replace the file; a hook ends within
  // milliseconds and reads it, if at all, when it needs it.
  if (!hook_component) (void)os::ExecutablePath();
  logging::Level console_level = opts.level;
  if (client) {
    if (component == "mcp" || hook_component) {
      console_level = std::min(console_level, logging::LevelWarn);
    } else if (component == "watch") {
      console_level = logging::LevelFatal;
    }
  }

  logging::LogConfig cfg;
  cfg.Level = opts.level;
  cfg.ConsoleLevel = console_level;
  cfg.TimeFormat = "15:04:05";
  cfg.ShowCaller = true;
  cfg.Component = component;
  cfg.FileEnabled = opts.file_enabled;
  cfg.FilePath = !opts.file_path.empty() ? opts.file_path : default_file;
  cfg.FileDir = log_dir;
  if (auto init = logging::Init(&cfg); !init) {
    ToStderr(base::Sprintf(kErrFileLogging, init.error()));
  }

  if (!opts.file_path.empty()) {
    logging::FileOverride(opts.file_path);
  } else if (client && hook_component) {
    logging::DeferFileTarget(std::string(kHookFallbackLog));
  }
  logging::RedirectStdlibLog();

  if (client && hook_component) {
    logging::L_debug(kRecordStarted, component, opts.level_name, opts.file_enabled, cfg.FilePath);
  } else {
    logging::L_info(kRecordStarted, component, opts.level_name, opts.file_enabled, cfg.FilePath);
  }

  if (rest.empty()) {
    PrintUsage(std::cout, role);
    logging::Close();
    return 0;
  }
  logging::L_debug(kRecordCommand, rest[0], MaskInvites(Tail(rest)));
  int code =
      role == kRoleServer ? RunServerCommand(rest, commands) : RunClientCommand(rest, commands);
  logging::Close();
  return code;
}

int RunClient(const std::vector<std::string>& args, const Commands& commands) {
  if (args.empty() && !os::GetenvOr(std::string(kEnvGrokHookEvent)).empty()) {
    if (os::GetenvOr(std::string(kEnvClient)) != "grok") return 0;
    return Run({"hook", "grok"}, kRoleClient, commands);
  }
  return Run(args, kRoleClient, commands);
}

int RunCommand(const CommandFunc& command, const std::vector<std::string>& args) {
  base::Result<> result = command ? command(std::stop_token(), args)
                                  : base::Result<>(base::Error("command not available"));
  if (result) return 0;
  if (const auto* exit = base::As<command::ExitCode>(result.error())) return exit->code;
  logging::L_error(kRecordFailed, result.error());
  return 1;
}

int RunServerCommand(const std::vector<std::string>& rest, const Commands& commands) {
  const std::string& word = rest.at(0);
  const std::vector<std::string> tail = Tail(rest);
  if (word == "-h" || word == "help" || word == "--help") {
    PrintUsage(std::cout, kRoleServer);
    return 0;
  }
  if (word == "server") return RunCommand(commands.run_server, tail);
  if (word == "version" || word == "--version") {
    ToStdout(std::string(buildinfo::kVersion) + "\n");
    return 0;
  }
  if (word == "workspace") {
    if (!tail.empty() && tail[0] == "create") return RunCommand(commands.run_workspace, tail);
    logging::L_error(kRecordServerWorkspace);
    return 2;
  }
  logging::L_error(kRecordServerUnknown, word);
  PrintUsage(std::cerr, kRoleServer);
  return 2;
}

int RunClientCommand(const std::vector<std::string>& rest, const Commands& commands) {
  if (commands.set_client_builds_seen) commands.set_client_builds_seen();
  const std::string& word = rest.at(0);
  const std::vector<std::string> tail = Tail(rest);
  if (word == "-h" || word == "help" || word == "--help") {
    PrintUsage(std::cout, kRoleClient);
    return 0;
  }
  if (word == "mcp" || word == "hook") {
    // Agent applications start these with a pipe on standard input; a person at a terminal
    // is pointed at the skill instead.
    if (os::Isatty(0)) {
      ToStderr(base::Sprintf(kConsoleRefusal, word));
      ToStderr(kAgentsNotice);
      return 2;
    }
    return RunCommand(word == "mcp" ? commands.run_mcp : commands.run_hook, tail);
  }
  if (word == "skill") {
    ToStdout(commands.skill_text ? commands.skill_text() : std::string());
    return 0;
  }
  if (word == "watch") return RunCommand(commands.run_watch, tail);
  struct Simple {
    std::string_view word;
    const CommandFunc* command;
  } const simple[] = {
      {"invite", &commands.run_invite},   {"status", &commands.run_status},
      {"doctor", &commands.run_doctor},   {"install", &commands.run_install},
      {"tailnet", &commands.run_tailnet}, {"uninstall", &commands.run_uninstall},
      {"update", &commands.run_update},
  };
  for (const auto& s : simple) {
    if (word == s.word) return RunCommand(*s.command, tail);
  }
  if (word == "version" || word == "--version") {
    if (!tail.empty() && tail[0] == "--build") {
      ToStdout(BuildTimeLine());
    } else {
      ToStdout(std::string(buildinfo::kVersion) + "\n");
    }
    return 0;
  }
  if (word == "workspace") {
    if (!tail.empty() && tail[0] == "create") {
      logging::L_error(kRecordClientWorkspaceCreate);
      return 2;
    }
    return RunCommand(commands.run_workspace, tail);
  }
  logging::L_error(kRecordClientUnknown, word);
  PrintUsage(std::cerr, kRoleClient);
  return 2;
}

}  // namespace palvero::cli
