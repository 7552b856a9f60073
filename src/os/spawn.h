#pragma once

// Starting programs as child processes: an argument list (never a shell), a chosen
// environment, working folder and standard streams, and the child's end. The child leads a
// process group of its own, so ending it also ends what it started.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace palvero::os {

struct SpawnOptions {
  // argv[0] is the program's path; it is not looked up in PATH.
  std::vector<std::string> argv;
  // "NAME=value" each; without it the child gets this process's environment.
  std::optional<std::vector<std::string>> env;
  // The child's working folder; empty keeps ours.
  std::string dir;
  // Descriptors the child gets as its standard input, output and error; -1 gives /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child is killed when the thread that started it ends (not only the process), so a
  // child started from a short-lived thread must not ask for it.
  bool die_with_parent = false;
};

struct ExitStatus {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that ended it; 0 when it exited
  // What a shell reports: the exit code, or 128 plus the signal.
  int ShellCode() const { return signal != 0 ? 128 + signal : code; }
  // "exit status 3", or "signal: killed" with the signal's name.
  std::string Text() const;
};

// A started child. Destroying it while the child runs kills its process group and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // A descriptor that turns readable once the child has ended (it is not reaped by that), for
  // an event loop to wait on; -1 where the kernel has none. It stays the child's.
  int pidfd() const { return pidfd_; }
  // Started and not reaped yet.
  bool running() const { return pid_ > 0 && !reaped_; }
  // Sends the signal to the child's process group; nothing once it was reaped, so a process ID
  // that the system has handed to another process since is never signalled. Reaping happens
  // only in Wait, WaitFor and Kill: signal from the thread that waits.
  void Signal(int sig);
  // Kills the process group and reaps the child.
  void Kill();
  // Waits for the child's end.
  base::Result<ExitStatus> Wait();
  // Waits at most `timeout`; nothing when the child still runs then.
  base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend base::Result<Child> Spawn(const SpawnOptions& options);
  void Release();
  int pid_ = -1;
  int pidfd_ = -1;  // -1 where the kernel has none; waits then poll
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts the program. A program that cannot be run fails here ("exec path: ..."), not as an
// exit code of the child.
base::Result<Child> Spawn(const SpawnOptions& options);

}  // namespace palvero::os
