#pragma once

// Exclusive and shared locks on open files, as other processes see them. The lock belongs to the
// open file (flock), so two opens of one file exclude each other even within one process, and it
// goes when the last descriptor of that open is closed.

#include "base/error.h"

namespace palvero::os {

// Takes the exclusive lock without waiting: true when it is ours, false when another open
// of the file holds it.
base::Result<bool> TryLockFile(int fd);
// Takes a shared lock, waiting while an exclusive one is held: any number of opens may share
// it, and it keeps TryLockFile of every other open from succeeding (a file in use).
base::Result<> LockFileShared(int fd);
// Gives the lock back before the descriptor closes.
void UnlockFile(int fd);

}  // namespace palvero::os
