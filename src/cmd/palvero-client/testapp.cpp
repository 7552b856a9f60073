#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "clientcmd/hook.h"
#include "clientcmd/mcp.h"
#include "drivers/registry.h"
#include "hookengine/testing_driver.h"
#include "skill/skill.h"

// palvero-client as main.cpp builds it, with the test application's driver as its one driver:
// the hook command's process tests, the end-to-end tests and the benchmarks run hooks through
// it while no application's driver is built.
int main(int argc, char** argv) {
  using namespace palvero;
  static const drivers::Registry* registry = [] {
    std::vector<std::unique_ptr<drivers::Driver>> all;
    all.push_back(std::make_unique<hookengine::TestAppDriver>());
    return new drivers::Registry(std::move(all));
  }();
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Commands commands = cli::UnavailableCommands();
  commands.run_mcp = clientcmd::runMCP;
  commands.run_hook = [](std::stop_token stop, const std::vector<std::string>& words) {
    clientcmd::UnsyncStandardStreams();
    return clientcmd::runHookWith(*registry, std::move(stop), words, std::cin, std::cout);
  };
  commands.skill_text = [] { return std::string(skill::Text()); };
  return cli::RunClient(args, commands);
}
