#pragma once

// Reading a tailnet auth key: the operation the tailnet commands share, also behind the
// server's "tailnet-authkey-file" option. The key is a secret: nothing here logs it.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace palvero::tailnet {

// The most bytes an auth key source may hold.
inline constexpr size_t kMaxAuthKeyBytes = 4096;

// "-" reads standard input (with a hidden prompt when it is a terminal); any other path reads
// that file. The text must be one line; it is returned trimmed.
base::Result<std::string> readAuthKey(const std::string& path);
// The same with the descriptors to read "-" from and to prompt on.
base::Result<std::string> readAuthKey(const std::string& path, int in_fd, int prompt_fd);
// Prompts on prompt_fd and reads one line from the terminal in_fd without echo.
base::Result<std::string> promptAuthKey(int in_fd, int prompt_fd);

}  // namespace palvero::tailnet
