#include "base/error.h"

#include <cstring>

namespace palvero::base {

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
  return e;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // System texts read like the rest of our messages: lower-case first letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  Error e(std::move(msg));
  e.errno_ = errnum;
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += '\n';
    msg += errors[i].message();
  }
  Error e(std::move(msg));
  for (const auto& err : errors) e.causes_.push_back(std::make_shared<const Error>(err));
  return e;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

Error Error::WithSentinel(const Sentinel& sentinel) && {
  sentinel_ = &sentinel;
  return std::move(*this);
}

bool Is(const Error& err, const Sentinel& sentinel) {
  if (err.sentinel() == &sentinel) return true;
  for (const auto& c : err.causes()) {
    if (Is(*c, sentinel)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int errnum) {
  if (errnum != 0 && err.sys_errno() == errnum) return true;
  for (const auto& c : err.causes()) {
    if (IsErrno(*c, errnum)) return true;
  }
  return false;
}

}  // namespace palvero::base
