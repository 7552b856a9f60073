/*
 * Connects the driver interface to the Claude Code codec, installer and texts. Work on the
 * installation first finds the user's files through ProcessFiles and then passes them on, while a
 * hook run goes straight to RunCodec with the process's surroundings. The class has no fields, so
 * each call works from its arguments and the environment.
 */
#include "drivers/claude/driver.h"

#include "base/path.h"
#include "drivers/claude/codec.h"
#include "drivers/claude/install.h"
#include "drivers/claude/texts.h"
#include "drivers/helpers.h"
#include "os/process.h"

namespace palvero::drivers::claude {
namespace {

base::Result<Files> ProcessFiles(const InstallOptions& options) {
  return FindFiles(options, os::Getenv(std::string(kEnvConfigDir)));
}

}  // namespace

gateway::CallerSource ClaudeDriver::CallerSource() const {
  // Read once, when the source is made; the returned function keeps the answer, and later changes
  // of the variable do not reach it.
  const bool desktop = os::GetenvOr(std::string(kEnvEntrypoint)) == kDesktopEntrypoint;
  return [desktop](const mcpsdk::ToolCall& request,
                   const mcpsdk::Json& args) -> base::Result<gateway::Caller> {
    gateway::Caller caller = TRY(gateway::HookArgumentCaller(request, args));
    if (desktop) caller.Client = std::string(kDesktopEntrypoint);
    // What Claude Code announced when it opened the session, when the hook had no version.
    if (caller.ClientVersion.empty()) caller.ClientVersion = request.context().client.version;
    return caller;
  };
}

base::Result<InstallResult> ClaudeDriver::Install(const InstallOptions& options) const {
  // Both steps must succeed before InstallFiles is called.
  const Files files = TRY(ProcessFiles(options));
  const Prepared prepared = TRY(Prepare(options));
  return InstallFiles(files, prepared);
}

Installation ClaudeDriver::Installed(const InstallOptions& options) const {
  auto files = ProcessFiles(options);
  // The return type has no room for an error, so files that cannot be found give a default
  // Installation.
  if (!files) return {};
  return Installation{.location = base::DirName(files->settings),
                      .present = InstalledFiles(*files)};
}

std::string ClaudeDriver::JoinAddendum(const std::string& conversation_id) const {
  // Returns before a watcher command is built for an empty ID.
  if (conversation_id.empty()) return "";
  return JoinAddendumFor(conversation_id, WatcherInstruction(conversation_id));
}

std::string ClaudeDriver::Name() const {
  return std::string(kName);
}

base::Result<> ClaudeDriver::RunHook(std::stop_token stop, const std::vector<std::string>& args,
                                     std::istream& in, std::ostream& out) const {
  // Refused before the payload is read or anything is written.
  if (!args.empty()) return base::Error(std::string(kHookUsage));
  return RunCodec(std::move(stop), in, out, ProcessHookSurroundings());
}

std::string ClaudeDriver::StartupInstructions(const std::string&) const {
  return "";
}

base::Result<> ClaudeDriver::Uninstall(const InstallOptions& options) const {
  const Files files = TRY(ProcessFiles(options));
  return UninstallFiles(files);
}

std::string ClaudeDriver::WatcherInstruction(const std::string& conversation_id) const {
  return WatcherInstructionFor(WatcherCommand(conversation_id));
}

base::Result<std::string> ClaudeDriver::SkillsDir(const InstallOptions& options) const {
  const Files files = TRY(ProcessFiles(options));
  // The same folder that Installed reports as the location.
  return base::JoinPath(base::DirName(files.settings), "skills");
}

std::unique_ptr<Driver> New() {
  return std::make_unique<ClaudeDriver>();
}

}  // namespace palvero::drivers::claude
