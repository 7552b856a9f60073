#include "cli/commands.h"

#include <memory>
#include <utility>

namespace palvero::cli {

namespace {
constexpr std::string_view kErrUnavailable = "%s: not available in this build";
}  // namespace

base::Error WithExitCode(base::Error err, int code) {
  return std::move(err).WithDetail(std::make_shared<const ExitCode>(code));
}

CommandFunc Unavailable(const std::string& name) {
  return [name](std::stop_token, const std::vector<std::string>&) -> base::Result<> {
    return base::Errorf(kErrUnavailable, name);
  };
}

Commands UnavailableCommands() {
  Commands c;
  c.run_mcp = Unavailable("mcp");
  c.run_update = Unavailable("update");
  c.run_hook = Unavailable("hook");
  c.run_watch = Unavailable("watch");
  c.run_install = Unavailable("install");
  c.run_uninstall = Unavailable("uninstall");
  c.run_invite = Unavailable("invite");
  c.run_status = Unavailable("status");
  c.run_doctor = Unavailable("doctor");
  c.run_tailnet = Unavailable("tailnet");
  c.run_workspace = Unavailable("workspace");
  c.run_server = Unavailable("server");
  c.skill_text = [] { return std::string(); };
  return c;
}

}  // namespace palvero::cli
