#pragma once

// Whole-file reads, descriptor writes and flushes, and folder creation. Failures keep the
// system call's name, the path and errno ("open /x: no such file or directory").

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::os {

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // Closes now and reports the close's failure (a write-back error of some file systems).
  base::Result<> Close();

 private:
  int fd_ = -1;
};

base::Result<std::string> ReadFile(const std::string& path);
// Reads from fd until end of input or until `max` bytes are read; `name` is the path that
// errors show.
base::Result<std::string> ReadAtMost(int fd, size_t max, const std::string& name = {});
// Writes every byte, continuing after short writes and interruptions.
base::Result<> WriteAll(int fd, std::string_view data);
base::Result<> Fsync(int fd);
// Flushes a folder's entries (a rename or a new file in it) to the disk.
base::Result<> FsyncDir(const std::string& path);
// Creates the folder and its missing parents with `mode`; an existing folder is fine.
base::Result<> MkdirAll(const std::string& path, mode_t mode);

}  // namespace palvero::os
