#pragma once

// Exclusive locks on open files, as other processes see them. The lock belongs to the open
// file (flock), so two opens of one file exclude each other even within one process, and it
// goes when the last descriptor of that open is closed.

#include "base/error.h"

namespace palvero::os {

// Takes the exclusive lock without waiting: true when it is ours, false when another open
// of the file holds it.
base::Result<bool> TryLockFile(int fd);
// Gives the lock back before the descriptor closes.
void UnlockFile(int fd);

}  // namespace palvero::os
