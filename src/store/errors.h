#pragma once

// The store's fixed errors. Operations wrap them with %w; callers match them with base::Is.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace palvero::store {

inline constexpr base::Sentinel kErrUnsafePath{"unsafe path"};
inline constexpr base::Sentinel kErrReadOnly{"document is read-only"};
inline constexpr base::Sentinel kErrEditConflict{"document changed since it was opened"};
inline constexpr base::Sentinel kErrWorkspaceNotFound{"workspace not found"};
inline constexpr base::Sentinel kErrRecordNotFound{"record not found"};
inline constexpr base::Sentinel kErrRuleNotFound{"rule not found"};
inline constexpr base::Sentinel kErrMessageNotFound{"message not found"};
inline constexpr base::Sentinel kErrNotSender{"only the sender can cancel a scheduled message"};
inline constexpr base::Sentinel kErrInvalidAgent{"invalid agent"};
inline constexpr base::Sentinel kErrAgentNameInUse{"agent name in use"};
inline constexpr base::Sentinel kErrAgentNotRegistered{"agent not registered"};
inline constexpr base::Sentinel kErrStoreClosed{"store closed"};

// A refused request: the HTTP status the routes answer with and the message, which is also
// the error's whole text. Found in an error chain with base::As<FileError>.
struct FileError : base::ErrorDetail {
  FileError(int status, std::string message) : Status(status), Message(std::move(message)) {}
  int Status;
  std::string Message;
};

template <class... A>
base::Error fileErrorf(int status, std::string_view format, const A&... args) {
  base::Error err = base::Errorf(format, args...);
  std::string message = err.message();
  return std::move(err).WithDetail(std::make_shared<FileError>(status, std::move(message)));
}

}  // namespace palvero::store
