#pragma once

// The real workspace server program for a test: a data folder with one workspace, the server
// listening on a free loopback port, and a bounded wait until it answers its health check.

#include <memory>
#include <string>

#include "testing/program.h"

namespace palvero::testing {

class ServerProgram {
 public:
  // Creates the workspace `workspace` in `dir`/data and starts bin/palvero on it, with `dir`
  // as its home.
  ServerProgram(const std::string& dir, const std::string& workspace);
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  // Empty when the server runs and answers; else why not (with its output).
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string error_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
};

}  // namespace palvero::testing
