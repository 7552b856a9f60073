#pragma once

// Errors as values.
//
// An Error carries its full text ("phrase: cause"), an optional chain of causes, an optional
// sentinel identity and an optional errno. Callers match fixed failures with Is(err, kSentinel)
// anywhere in the chain, typed details with As<T>(err), and system failures with IsErrno.
// Functions that can fail return Result<T>; TRY propagates a failure to the caller.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvero::base {

// A fixed failure with a fixed text. Its identity is its address: define each one once, as an
// inline constant in a header, and compare with Is.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Extra typed information attached to an error (an HTTP status, say). Found again with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const char* message) : message_(message) {}
  // The sentinel itself: its text, its identity.
  Error(const Sentinel& sentinel)  // NOLINT(google-explicit-constructor)
      : message_(sentinel.text()), sentinel_(&sentinel) {}

  // A new error whose text is `message` (which normally already ends with the cause's text)
  // and whose chain continues with `cause`.
  static Error Wrap(std::string message, Error cause);
  // A system-call failure: "op path: reason" (or "op: reason" without a path), keeping errno.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  static Error FromErrno(std::string_view op, int errnum) { return FromErrno(op, {}, errnum); }
  // All errors in one, their texts joined by line breaks; Is and As see each of them.
  static Error Join(const std::vector<Error>& errors);

  // Attaches a typed detail to this error (not to its causes).
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) &&;
  // Gives this error a sentinel identity while keeping its own text and causes.
  Error WithSentinel(const Sentinel& sentinel) &&;

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const Sentinel* sentinel() const { return sentinel_; }
  int sys_errno() const { return errno_; }
  const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }
  const ErrorDetail* detail() const { return detail_.get(); }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  int errno_ = 0;
  std::vector<std::shared_ptr<const Error>> causes_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// The system's text for an errno value, lower-case first ("no such file or directory").
std::string ErrnoText(int errnum);

// True when err or any error in its chain is the sentinel.
bool Is(const Error& err, const Sentinel& sentinel);
// True when err or any error in its chain came from a system call that failed with errnum.
bool IsErrno(const Error& err, int errnum);
inline bool IsNotExist(const Error& err) {
  return IsErrno(err, 2 /* ENOENT */);
}
inline bool IsExist(const Error& err) {
  return IsErrno(err, 17 /* EEXIST */);
}

// The first detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const auto* d = dynamic_cast<const T*>(err.detail())) return d;
  for (const auto& c : err.causes()) {
    if (const T* d = As<T>(*c)) return d;
  }
  return nullptr;
}

// std::expected with an Error, constructible straight from an Error so that `return err;`
// works in a function returning Result<T>.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::unexpect, std::move(e)) {}
  Result(const Sentinel& s)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::unexpect, Error(s)) {}
  Result(std::unexpected<Error> u)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::move(u)) {}
};

// Success of a Result<void>.
inline Result<> Ok() {
  return {};
}

}  // namespace palvero::base

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value. Uses a statement expression (GCC and clang).
#define TRY(expr)                                                                    \
  ({                                                                                 \
    auto _try_result = (expr);                                                       \
    if (!_try_result) return ::palvero::base::Error(std::move(_try_result).error()); \
    std::move(_try_result).value();                                                  \
  })

// Errorf and the formatting verbs.
#include "base/format.h"
