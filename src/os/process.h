#pragma once

// The running process and its surroundings: its ID, its program file, its environment, its
// working folder, the user's home and the machine's name, and whether another process lives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::os {

int ProcessID();
// The parent's ID as it is now: once the parent ends, this process is handed to another
// (init or a subreaper), so a changed answer tells that the parent has gone.
int ParentProcessID();
// True while a process with this ID exists, including one we may not signal (another user's).
// IDs of zero or below are never a single process and count as gone.
bool ProcessAlive(int pid);
// The program's own file, read once, at the first call, so a later replacement of the file on
// disk does not change the answer. A program that may outlive its file's replacement calls it
// as it starts (cli::Run does for every command but the short-lived hook).
base::Result<std::string> ExecutablePath();
// The arguments the process was started with, after the program's name.
base::Result<std::vector<std::string>> ProgramArguments();
base::Result<std::string> Hostname();
// The kernel's release ("6.1.0-18-amd64").
base::Result<std::string> KernelRelease();
base::Result<std::string> WorkingDir();
// The path made absolute against the working folder, and cleaned.
base::Result<std::string> AbsPath(std::string_view path);
// "HOME" when set, else the home folder of the user database; may be empty.
base::Result<std::string> UserHomeDir();

// Sends the signal to every process of the group; a group that is gone is left alone.
void SignalProcessGroup(int pgid, int sig);

// Keeps the memory allocator to at most `arenas` arenas for all threads together, so that
// idle threads do not each hold on to memory they freed. Call before threads start.
void LimitAllocatorArenas(int arenas);
// Raises the soft limit of open files to the hard one (a server holds a descriptor per
// client) and returns the soft limit now in force.
base::Result<uint64_t> RaiseOpenFileLimit();

// The environment variable's value, or nothing when it is not set.
std::optional<std::string> Getenv(const std::string& name);
// The value, or empty when unset.
std::string GetenvOr(const std::string& name);
// The whole environment, "NAME=value" each, in its order.
std::vector<std::string> Environment();
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);

}  // namespace palvero::os
