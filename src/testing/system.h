#pragma once

// What tests do to the system and programs never do: copies of the test process that run a
// function (for what holds for a whole process, or needs another one), limits in them, and
// special files as fixtures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "os/file.h"
#include "os/spawn.h"

namespace palvero::testing {

// A copy of this process running `body`; its return value is the copy's exit code. The copy
// runs only the body (no test framework, no other threads) and is killed if still running
// when the object goes.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // The exit code, or 128 plus the signal that ended it; -1 when it could not be started.
  int Wait();
  // How it ended, once Wait returned.
  const os::ExitStatus& status() const { return status_; }

 private:
  int pid_ = -1;
  int code_ = -1;
  os::ExitStatus status_;
};

// The body's exit code as ForkedChild::Wait gives it.
int RunInChild(const std::function<int()>& body);
// The ID of a process that has ended (and been reaped).
int DeadPid();
// The process exists and has not ended: unlike os::ProcessAlive, one that ended and waits to
// be reaped counts as gone. Where the reaper is slow (as some containers' first process is),
// only this tells whether a signal reached a process that is not our child.
bool ProcessRunning(int pid);
// Caps the size of files this process writes; a longer write fails with EFBIG instead of a
// signal. For a ForkedChild's body: the limit holds for the whole process.
void LimitFileSize(size_t bytes);
// The same cap for as long as the object lives, set in this process and taken off again: for
// a test whose threads (a server, a client's helpers) a forked copy would not have. Only the
// soft limit moves, so the old one can always be put back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t old_soft_ = 0;
  bool set_ = false;
  bool signal_set_ = false;
  void (*old_handler_)(int) = nullptr;
};
// Sets this process's file mode creation mask (tests set it to know the modes they get).
void SetUmask(unsigned mask);
// Lets this process hold as many open files as its hard limit allows (for tests and benchmarks
// that hold a thousand connections at both ends).
void RaiseOpenFileLimit();
// Makes a FIFO at the path; false when it could not.
bool MakeFifo(const std::string& path, unsigned mode = 0600);
// A Unix socket bound at the path (a socket file in a folder), or an invalid descriptor.
os::UniqueFd BindUnixSocket(const std::string& path);
// A character device like /dev/null at the path; false without the right to make one.
bool MakeNullDevice(const std::string& path);
// A file of `size` bytes that takes no room on the disk (it reads as zeros), made anew or
// emptied first; false when it could not be made.
bool MakeSparseFile(const std::string& path, int64_t size, unsigned mode = 0644);
// Sets the access and modification times of the entry itself (a link, not its target) to a
// whole second; false when it could not.
bool SetFileTime(const std::string& path, int64_t unix_seconds);
// Waits until the descriptor has something to read or its writer is gone; false at the bound.
bool WaitReadable(int fd, std::chrono::milliseconds bound);
// The descriptor is open in this process (for tests of code that must close what it is
// handed).
bool IsOpenFd(int fd);
// Permission bits do not stop this process (it runs as root).
bool RunsAsRoot();
// The memory this process holds now, and the most it has held, in KiB: for tests that show a
// body is streamed rather than loaded, with bounds far from any figure a fault would stay in.
int64_t ResidentKiB();
int64_t PeakResidentKiB();

}  // namespace palvero::testing
