#pragma once

// The process's log records while a test runs: console records go to a file of the capture's
// own instead of standard error, and logging starts from its state before set-up.

#include <string>
#include <string_view>

#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::testing {

class LogCapture {
 public:
  LogCapture();
  // Puts logging back into its state before set-up, writing to standard error.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Starts over: logging back in its state before set-up, and nothing captured yet.
  void Restart();
  // Every line written so far.
  std::string Text() const;
  // How many times the text occurs.
  size_t Count(std::string_view text) const;

 private:
  TempDir dir_;
  std::string path_;
  os::UniqueFd fd_;
};

}  // namespace palvero::testing
