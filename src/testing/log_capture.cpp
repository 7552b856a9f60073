#include "testing/log_capture.h"

#include "logging/testing.h"

namespace palvero::testing {

LogCapture::LogCapture() : path_(dir_ / "log") {
  Restart();
}

void LogCapture::Restart() {
  // The old descriptor stays open until logging writes to the new one.
  os::UniqueFd old = std::move(fd_);
  (void)os::OpenWrite(path_, 0644);  // empties the file
  if (auto fd = os::OpenAppend(path_, 0644)) fd_ = std::move(*fd);
  logging::ResetForTesting(fd_.valid() ? fd_.get() : 2);
}

LogCapture::~LogCapture() {
  logging::ResetForTesting(2);
}

std::string LogCapture::Text() const {
  return TempDir::ReadPath(path_);
}

size_t LogCapture::Count(std::string_view text) const {
  const std::string all = Text();
  size_t n = 0;
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

}  // namespace palvero::testing
