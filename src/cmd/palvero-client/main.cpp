#include <string>
#include <vector>

#include "cli/cli.h"
#include "clientcmd/hook.h"
#include "clientcmd/install.h"
#include "clientcmd/invite_accept.h"
#include "clientcmd/mcp.h"
#include "clientcmd/tailnet.h"
#include "clientcmd/workspace.h"
#include "skill/skill.h"
#include "watch/command.h"

// The client program: the gateway, the hook runner, the watcher and a person's commands.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  palvero::cli::Commands commands = palvero::cli::UnavailableCommands();
  commands.run_mcp = palvero::clientcmd::runMCP;
  commands.run_hook = palvero::clientcmd::runHook;
  commands.run_install = palvero::clientcmd::runInstall;
  commands.run_uninstall = palvero::clientcmd::runUninstall;
  commands.run_invite = palvero::clientcmd::runInvite;
  commands.run_tailnet = palvero::clientcmd::runTailnet;
  commands.run_watch = palvero::watch::runWatch;
  commands.run_workspace = palvero::clientcmd::runWorkspace;
  commands.skill_text = [] { return std::string(palvero::skill::Text()); };
  return palvero::cli::RunClient(args, commands);
}
