#include <string>
#include <vector>

#include "cli/cli.h"
#include "server/server.h"

// The workspace server program.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  palvero::cli::Commands commands = palvero::cli::UnavailableCommands();
  commands.run_server = palvero::server::runServer;
  commands.run_workspace = palvero::server::runWorkspace;
  return palvero::cli::Run(args, palvero::cli::kRoleServer, commands);
}
