#include "cli/commands.h"

namespace palvero::cli {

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
