#pragma once

// For tests only: puts logging back into its state before set-up, with console records
// written to `console_fd` from then on.

namespace palvero::logging {

void ResetForTesting(int console_fd = 2);

}  // namespace palvero::logging
