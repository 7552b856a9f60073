#pragma once

// Descriptors of streams (pipes, FIFOs and sockets) as an event loop uses them: a copy of a
// descriptor for the loop to own, the blocking mode, and writes that wait on a descriptor
// that does not. The blocking mode belongs to the open file, so it is shared by every
// descriptor of it, in other processes too: whoever sets it puts it back.

#include <string_view>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

// A second descriptor of the same open file, closed on exec.
base::Result<UniqueFd> Dup(int fd);
// True for a pipe, a FIFO or a socket: something an event loop can wait on (a terminal, a
// plain file or a device is not).
bool IsStream(int fd);
base::Result<bool> NonBlocking(int fd);
base::Result<> SetNonBlocking(int fd, bool on);
// Writes every byte like WriteAll, also to a non-blocking descriptor: while it is full, waits
// until it takes more.
base::Result<> WriteAllWaiting(int fd, std::string_view data);

}  // namespace palvero::os
