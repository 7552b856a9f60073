#pragma once

// Breaking a listening socket from outside, as a fault would: its owner's accept fails from
// then on. For tests of what a server does when its listener stops working.

#include "base/error.h"

namespace palvero::testing {

// Shuts down the listening TCP socket of process `pid` (0: this process; or one this process
// may trace, such as its child) bound to `port`. Fails when no such socket is found.
base::Result<> BreakListener(int pid, int port);

}  // namespace palvero::testing
