/*
 * Brings up the real server in two steps, each able to end the constructor with error_ set: a
 * first run creates the workspace and finishes, then the server is started on the same data folder
 * and asked for /health until it answers 200.
 */
#include "testing/server_program.h"

#include <map>

#include "testing/eventually.h"
#include "testing/raw_http.h"

namespace palvero::testing {

ServerProgram::ServerProgram(const std::string& dir, const std::string& workspace) {
  const std::string palvero = BinDir() + "/palvero";
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"PALVERO_HOME", dir + "/server-home"}};
  auto created =
      RunProgram({.path = palvero,
                  .args = {"--no-file-log", "workspace", "create", "--data-dir", "data", workspace},
                  .env = env,
                  .dir = dir});
  if (created.code != 0) {
    error_ = "workspace create: " + created.err;
    return;
  }
  // FreePort has released the port again, so the server can bind it.
  port_ = FreePort();
  program_ = std::make_unique<Program>(
      ProgramOptions{.path = palvero,
                     .args = {"--no-file-log", "server", "--listen",
                              "127.0.0.1:" + std::to_string(port_), "--data-dir", "data"},
                     .env = env,
                     .dir = dir});
  if (!program_->started()) {
    error_ = program_->start_error();
    return;
  }
  // Until the server listens, Get gives status 0, which counts as not yet.
  if (!Eventually([&] { return Get(port_, "/health").status == 200; })) {
    error_ = "no answer: " + program_->err();
  }
}

ServerProgram::~ServerProgram() = default;

}  // namespace palvero::testing
