#include "shim/entry.h"

#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "os/file.h"
#include "os/process.h"
#include "os/signals.h"
#include "shim/shadow.h"
#include "shim/supervisor.h"
#include "workspace/home.h"

namespace palvero::shim {
namespace {

constexpr std::string_view kTargetEnv = "PALVERO_SHIM_TARGET";
constexpr std::string_view kClientName = "palvero-client";
constexpr mode_t kLogFolderMode = 0755;
constexpr mode_t kLogFileMode = 0644;

void PrintError(const std::string& line) {
  (void)os::WriteAll(2, line + "\n");
}

}  // namespace

std::string Mode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--log-level") {
      ++i;
      continue;
    }
    if (args[i].starts_with("-")) continue;
    return args[i];
  }
  return {};
}

std::string TargetFor(const std::string& self) {
  return base::JoinPath(base::DirName(self), std::string(kClientName) + Extension(self));
}

base::Result<std::string> ClientHome() {
  return workspace::ResolveClientHome();
}

std::function<bool()> ParentWatch() {
  const int parent = os::ParentProcessID();
  if (parent <= 1) return {};
  return [parent] { return os::ParentProcessID() != parent; };
}

std::function<void(const std::string&)> OpenLog(const std::string& home) {
  const std::string dir = base::JoinPath(home, "logs");
  if (!os::MkdirAll(dir, kLogFolderMode)) return {};
  auto fd = os::OpenAppend(base::JoinPath(dir, base::Sprintf("shim-p%d.log", os::ProcessID())),
                           kLogFileMode);
  if (!fd) return {};
  auto file = std::make_shared<os::UniqueFd>(std::move(*fd));
  return [file](const std::string& message) {
    const std::string clock = base::FormatLayout(base::Time::Now().Local(), "15:04:05");
    (void)os::WriteAll(file->get(), clock + " " + message + "\n");
  };
}

int Main(const std::vector<std::string>& args) {
  const std::string mode = Mode(args);
  if (mode != "mcp" && mode != "watch") {
    PrintError(std::string(kUsage));
    return 2;
  }
  std::function<void(const std::string&)> log;
  auto fail = [&log](const base::Error& err) {
    PrintError(base::Sprintf("palvero-shim: %v", err));
    if (log) log(base::Sprintf("shim failed error=%v", err));
    return 1;
  };
  auto self = os::ExecutablePath();
  if (!self) return fail(self.error());
  std::string target = os::GetenvOr(std::string(kTargetEnv));
  if (target.empty()) target = TargetFor(*self);
  auto home = ClientHome();
  if (!home) return fail(home.error());
  log = OpenLog(*home);
  auto signals = os::ShutdownSignals::Install();
  if (!signals) return fail(signals.error());

  Config cfg;
  cfg.Target = target;
  cfg.Self = *self;
  cfg.Args = args;
  cfg.RunDir = base::JoinPath(*home, "run");
  cfg.MCP = mode == "mcp";
  cfg.Stdin = 0;
  cfg.Stdout = 1;
  cfg.Stderr = 2;
  cfg.ParentGone = ParentWatch();
  cfg.Logf = log;
  base::Result<> ran = Run((*signals)->token(), std::move(cfg));
  if (ran || base::Is(ran.error(), ErrAlreadyRunning)) return 0;
  return fail(ran.error());
}

}  // namespace palvero::shim
