/*
 * Gives a test its own folder, removed with its content when the object goes. The helpers drop
 * write errors, and a file that cannot be read gives an empty string.
 */
#include "testing/temp_dir.h"

#include "base/path.h"
#include "os/file.h"

namespace palvero::testing {

TempDir::TempDir() {
  if (auto made = os::MakeTempDir(base::JoinPath(os::TempDir(), "palvero-test-"))) path_ = *made;
}

TempDir::~TempDir() {
  // path_ is empty when no folder could be made, and then there is nothing to remove.
  if (!path_.empty()) (void)os::RemoveAll(path_);
}

void TempDir::Write(std::string_view rel, std::string_view content) const {
  WritePath(*this / rel, content);
}

void TempDir::MakeDirs(std::string_view rel) const {
  (void)os::MkdirAll(*this / rel, 0755);
}

std::string TempDir::ReadPath(const std::string& path) {
  auto data = os::ReadFile(path);
  return data ? std::move(*data) : std::string();
}

void TempDir::WritePath(const std::string& path, std::string_view content) {
  (void)os::MkdirAll(base::DirName(path), 0755);
  auto fd = os::OpenWrite(path, 0666);
  if (fd) (void)os::WriteAll(fd->get(), content);
}

int TempDir::Mode(const std::string& path) {
  // Lstat gives the mode of a link itself, not of its target.
  auto info = os::Lstat(path);
  return info ? static_cast<int>(info->mode) : -1;
}

}  // namespace palvero::testing
