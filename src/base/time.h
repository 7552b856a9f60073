#pragma once

// Instants, durations and their RFC 3339 text.
//
// A Time is an instant (seconds and nanoseconds since 1970-01-01 UTC, covering years 1 to
// 9999 and beyond) together with the UTC offset it is shown in, so a time read as
// "2026-10-08T14:00:00+02:00" is written back with "+02:00". Comparisons look at the instant
// only. The default Time is the zero time, 0001-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;  // the zero time
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int offset_seconds = 0);
  static Time FromUnixNanos(int64_t nanos, int offset_seconds = 0);
  // Split first: a millisecond count past the year 2262 does not fit in nanoseconds.
  static Time FromUnixMilli(int64_t millis) {
    return FromUnix(millis / 1000, (millis % 1000) * 1000000);
  }
  // The system clock, in UTC.
  static Time Now();

  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970; saturates outside the years 1678 to 2262.
  int64_t UnixNanos() const;
  int64_t UnixMilli() const;
  int offset() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  // The same instant in the machine's local offset at that instant.
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;   // saturating
  Time Truncate(Duration d) const;  // d must be a divisor of a second or whole seconds

  // Calendar fields in the time's own offset.
  int Year() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Reads an RFC 3339 date-time: "T" between date and time, "Z" or a numeric offset, an optional
// fraction of seconds (up to nine digits). Leading or trailing white space is an error; callers
// that accept it trim first. The offset of the text is kept.
Result<Time> ParseRFC3339(std::string_view text);
// RFC 3339 to the second, in the time's own offset ("Z" for UTC).
std::string FormatRFC3339(Time t);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, no fraction when zero.
std::string FormatRFC3339Nano(Time t);
// Formats with a layout written with the reference time Mon Jan 2 15:04:05 2006 -0700:
// 2006 01 02 15 04 05 Jan Mon MST Z07:00 -07:00 Z0700 -0700 and .000 .999999999 fractions.
std::string FormatLayout(Time t, std::string_view layout);

// Reads a duration such as "300ms", "1.5h" or "2h45m" (units ns, us, µs, ms, s, m, h; a
// leading sign allowed). Errors: `time: invalid duration "x"`, `time: missing unit in duration
// "x"`, `time: unknown unit "d" in duration "3d"`.
Result<Duration> ParseDuration(std::string_view text);
// The text form of a duration: "1h30m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace palvero::base
