#pragma once

// The failures of the file transfer client that its callers and its own retry loop tell
// apart: a server's refusal, a file that cannot be shown inline, a local write that failed and
// a failure that no retry can mend.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::transfer {

// A reply whose status is not 2xx: "<message> (HTTP <code>)".
struct StatusError final : base::ErrorDetail {
  int Code = 0;
  std::string Message;  // the server's "error" text, else the body, else the status's text
};
base::Error NewStatusError(int code, std::string message);

// A file that ReadText cannot return: larger than the inline limit, or not UTF-8 text.
struct InlineError final : base::ErrorDetail {
  std::string Path;
  int64_t Size = 0;
  bool Binary = false;
};
base::Error NewInlineError(std::string path, int64_t size, bool binary);

// Writing the local file failed ("write local file: <cause>"): the disk, not the connection,
// is at fault, so it is never retried.
struct LocalError final : base::ErrorDetail {};
base::Error NewLocalError(const base::Error& cause);

// A reply that another attempt would only repeat (a malformed range, a missing digest); its
// text is the cause's.
struct PermanentError final : base::ErrorDetail {};
base::Error NewPermanentError(const base::Error& cause);

// Whether another attempt may succeed: never once `stop` stopped, never after a local or a
// permanent failure, after a server's refusal only for a conflict (409) or a server failure
// (5xx), after everything else (the connection, a time-out, an unreadable reply) always.
bool retryable(const base::Error& err, std::stop_token stop);

}  // namespace palvero::transfer
