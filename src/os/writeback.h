#pragma once

// Getting a file's bytes onto the disk: the flush that a write's acknowledgement waits for,
// and the head start that lets the disk work while the caller does something else.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace palvero::os {

// Flushes the file's bytes and what reading them back needs (its size), not its times
// ("fdatasync shown: ...").
base::Result<> Fdatasync(int fd, const std::string& shown = {});
// Starts writing the file's bytes from `offset` on to the disk without waiting for them, so a
// flush that follows finds the work under way. Where the file system cannot, nothing starts
// and the flush does it all.
base::Result<> StartWriteback(int fd, int64_t offset, const std::string& shown = {});

}  // namespace palvero::os
