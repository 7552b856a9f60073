/*
 * Stands in for a real driver where a test needs just a name and a few fixed texts. Installing,
 * uninstalling and hooks succeed without doing anything, and Installed reports absence.
 */
#pragma once

// A driver for tests: every operation answers from its fields, and the capabilities are the
// ones a test mixes in.

#include <string>

#include "drivers/driver.h"

namespace palvero::drivers {

class TestDriver : public Driver {
 public:
  explicit TestDriver(std::string name) : name_(std::move(name)) {}
  gateway::CallerSource CallerSource() const override { return caller_source; }
  base::Result<InstallResult> Install(const InstallOptions&) const override {
    return InstallResult{};
  }
  Installation Installed(const InstallOptions&) const override { return {}; }
  std::string JoinAddendum(const std::string& conv) const override {
    // An empty field gives an empty reply, not a lone space and ID. With "Read" and "c1" the
    // result is "Read c1", which shows that the conversation was passed on.
    return join_addendum.empty() ? "" : join_addendum + " " + conv;
  }
  std::string Name() const override { return name_; }
  base::Result<> RunHook(std::stop_token, const std::vector<std::string>&, std::istream&,
                         std::ostream&) const override {
    return base::Ok();
  }
  std::string StartupInstructions(const std::string&) const override {
    return startup_instructions;
  }
  base::Result<> Uninstall(const InstallOptions&) const override { return base::Ok(); }
  std::string WatcherInstruction(const std::string& conv) const override {
    return watcher_instruction.empty() ? "" : watcher_instruction + " " + conv;
  }

  // Public so that a test can fill them before handing the driver to a registry, which gives out
  // const pointers only.
  gateway::CallerSource caller_source;
  std::string join_addendum;
  std::string startup_instructions;
  std::string watcher_instruction;

 private:
  std::string name_;
};

}  // namespace palvero::drivers
