#pragma once

// Printf-style formatting with the verbs our message texts are written in:
//   %s %v  natural form        %q  double-quoted, escaped (Quote)
//   %d     decimal integer     %t  true or false
//   %w     an error's text; in Errorf the error also becomes the cause
//   %x %X  hex (integers, or the bytes of a string)   %f %g %e  floating point
//   %c     a code point        %%  a percent sign
// with the flags "-+# 0", a width and a precision ("%-10s", "%02d", "%.2f").
// A verb that does not fit its argument, a missing argument or an extra one shows up in the
// result as "%!d(string=x)", "%!s(MISSING)" or "%!(EXTRA int=1)" instead of failing.
//
// Values of other types are formatted through a free function found by lookup:
//   std::string FormatValue(const T&);

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace palvero::base {

class FmtArg {
 public:
  enum class Kind { kBool, kInt, kUint, kFloat, kString, kError, kStrings };

  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v)
      : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}                // NOLINT
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}                          // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat), f_(v) {}                           // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}           // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}               // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}             // NOLINT
  FmtArg(const std::filesystem::path& p)                                    // NOLINT
      : kind_(Kind::kString), owned_(p.string()) {
    s_ = owned_;
  }
  FmtArg(const Error& e) : kind_(Kind::kError), s_(e.message()), err_(&e) {}       // NOLINT
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), list_(&v) {}  // NOLINT
  template <class T>
  requires requires(const T& t) {
    { FormatValue(t) } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v) : kind_(Kind::kString), owned_(FormatValue(v)) {  // NOLINT
    s_ = owned_;
  }

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o);

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }
  const std::vector<std::string>* list() const { return list_; }

 private:
  Kind kind_ = Kind::kString;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  std::string owned_;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Formats with the arguments in a span; the variadic forms below call this.
std::string VFormat(std::string_view format, std::span<const FmtArg> args);

// True when the format holds a verb: "%" followed by one of "vsdtfgeopqxXbcUT+#".
bool HasFormatVerb(std::string_view format);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormat(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VFormat(format, std::span<const FmtArg>(list, sizeof...(A)));
  }
}

// A new error with the formatted text; the first argument formatted by %w becomes its cause,
// so Is and As see through it.
Error VErrorf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VErrorf(format, std::span<const FmtArg>(list, sizeof...(A)));
  }
}

}  // namespace palvero::base
