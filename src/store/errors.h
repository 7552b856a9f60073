#pragma once

// The store's fixed errors. Operations wrap them with %w; callers match them with base::Is.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace palvero::store {

inline constexpr base::Sentinel ErrUnsafePath{"unsafe path"};
inline constexpr base::Sentinel ErrReadOnly{"document is read-only"};
inline constexpr base::Sentinel ErrEditConflict{"document changed since it was opened"};
inline constexpr base::Sentinel ErrWorkspaceNotFound{"workspace not found"};
inline constexpr base::Sentinel ErrRecordNotFound{"record not found"};
inline constexpr base::Sentinel ErrRuleNotFound{"rule not found"};
inline constexpr base::Sentinel ErrMessageNotFound{"message not found"};
inline constexpr base::Sentinel ErrNotSender{"only the sender can cancel a scheduled message"};
inline constexpr base::Sentinel ErrInvalidAgent{"invalid agent"};
inline constexpr base::Sentinel ErrAgentNameInUse{"agent name in use"};
inline constexpr base::Sentinel ErrAgentNotRegistered{"agent not registered"};
inline constexpr base::Sentinel errStoreClosed{"store closed"};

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
