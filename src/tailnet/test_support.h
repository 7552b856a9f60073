#pragma once

// For the tailnet tests only: temporary folders, the log while a test runs, and bounded
// waits.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "logging/testing.h"

namespace palvero::tailnet::test {

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palvero-tn-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void Write(std::string_view rel, std::string_view content) const {
    WritePath(*this / rel, content);
  }
  std::string Read(std::string_view rel) const { return ReadPath(*this / rel); }
  void MakeDirs(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_directories(*this / rel, ec);
  }
  static void WritePath(const std::string& path, std::string_view content) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The permission bits of a path (not following a link), or -1 when it is missing.
  static int Mode(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

 private:
  std::string path_;
};

// Console records go to a file of the capture's own while it lives.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "console.log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logging::ResetForTesting(fd_);
    logging::LogConfig config;
    config.Level = logging::LevelDebug;
    config.ShowCaller = false;
    (void)logging::Init(&config);
  }
  ~LogCapture() {
    logging::ResetForTesting(2);
    if (fd_ >= 0) ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return TempDir::ReadPath(path_); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Looks at the condition until it holds, at most for `bound`; true when it held.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace palvero::tailnet::test
