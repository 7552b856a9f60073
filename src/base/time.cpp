#include "base/time.h"

#include <ctime>
#include <limits>

namespace palvero::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Clamps a wide value into int64.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday;  // weekday 0 is Sunday
};

Civil CivilFromSeconds(int64_t local_sec) {
  const int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  const int64_t secs = local_sec - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  return c;
}

// Seconds of the wall clock in the time's own offset, kept in range at the extremes.
int64_t LocalSeconds(int64_t sec, int offset) {
  return Saturate(static_cast<__int128>(sec) + offset);
}

bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Quoting of the texts inside time error messages: `"` and `\` escaped, every control or
// non-ASCII byte as \xNN, so a message stays one plain ASCII line whatever was parsed.
std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "+hh:mm", "+hhmm" (colon false) or "Z" for offset 0 when z_for_utc.
void AppendOffset(std::string& out, int offset, bool colon, bool z_for_utc) {
  if (offset == 0 && z_for_utc) {
    out += 'Z';
    return;
  }
  int minutes = offset / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendInt(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendInt(out, minutes % 60, 2);
}

// digits fraction digits of nsec; with trim, trailing zeros go, and the dot too when nothing
// is left.
void AppendFraction(std::string& out, int32_t nsec, int digits, bool trim) {
  char buf[9];
  int32_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out += '.';
  out.append(buf, static_cast<size_t>(n));
}

bool IsDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

int TwoDigits(std::string_view s) {
  return (s[0] - '0') * 10 + (s[1] - '0');
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int offset_seconds) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    sec = Saturate(static_cast<__int128>(sec) + carry);
    nsec -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t nanos, int offset_seconds) {
  return FromUnix(0, nanos, offset_seconds);
}

Time Time::Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool Time::IsZero() const {
  return sec_ == kZeroSec && nsec_ == 0;
}

int64_t Time::UnixNanos() const {
  return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

int64_t Time::UnixMilli() const {
  return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000);
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  const time_t when = static_cast<time_t>(sec_);
  struct tm tm {};
  // Outside what the C library can convert the instant is shown in UTC.
  if (localtime_r(&when, &tm) == nullptr) return In(0);
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  const __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + d.count();
  const __int128 limit = static_cast<__int128>(std::numeric_limits<int64_t>::max());
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  if (sec > limit)
    return FromUnix(std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1, offset_);
  if (sec < -limit - 1) return FromUnix(std::numeric_limits<int64_t>::min(), 0, offset_);
  return FromUnix(static_cast<int64_t>(sec), static_cast<int64_t>(nsec), offset_);
}

Duration Time::Sub(Time other) const {
  const __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond +
                        (static_cast<__int128>(nsec_) - other.nsec_);
  return Duration(Saturate(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples are counted from the zero time, so the result does not depend on the offset.
  const __int128 since_zero = (static_cast<__int128>(sec_) - kZeroSec) * kNanosPerSecond + nsec_;
  __int128 rem = since_zero % d.count();
  if (rem < 0) rem += d.count();
  return Add(Duration(-static_cast<int64_t>(rem)));
}

int Time::Year() const {
  const int64_t year = CivilFromSeconds(LocalSeconds(sec_, offset_)).year;
  if (year > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (year < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(year);
}

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view value = text;
  auto cannot = [&](std::string_view rest, std::string_view element) {
    return Error("parsing time " + QuoteTimeText(text) + " as " + QuoteTimeText(kRFC3339Layout) +
                 ": cannot parse " + QuoteTimeText(rest) + " as " + QuoteTimeText(element));
  };
  auto out_of_range = [&](std::string_view what) {
    return Error("parsing time " + QuoteTimeText(text) + ": " + std::string(what) +
                 " out of range");
  };
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };
  auto two_digits = [&](int& out) {
    if (!IsDigit(value, 0) || !IsDigit(value, 1)) return false;
    out = TwoDigits(value);
    value.remove_prefix(2);
    return true;
  };

  if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
      !IsDigit(value, 3)) {
    return cannot(value, "2006");
  }
  const int year = TwoDigits(value) * 100 + TwoDigits(value.substr(2));
  value.remove_prefix(4);
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!literal('-')) return cannot(value, "-");
  if (!two_digits(month)) return cannot(value, "01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(value, "-");
  // The day is checked against its month once the whole text has been read.
  if (!two_digits(day)) return cannot(value, "02");
  if (!literal('T')) return cannot(value, "T");
  if (!two_digits(hour)) return cannot(value, "15");
  if (hour > 23) return out_of_range("hour");
  if (!literal(':')) return cannot(value, ":");
  if (!two_digits(minute)) return cannot(value, "04");
  if (minute > 59) return out_of_range("minute");
  if (!literal(':')) return cannot(value, ":");
  if (!two_digits(second)) return cannot(value, "05");
  if (second > 59) return out_of_range("second");

  int64_t nsec = 0;
  if (value.size() >= 2 && value[0] == '.' && IsDigit(value, 1)) {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    while (n <= 9 && IsDigit(value, n)) {
      scale /= 10;
      nsec += (value[n] - '0') * scale;
      ++n;
    }
    value.remove_prefix(n);
  }

  int offset = 0;
  const std::string_view zone = value;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || (value[0] != '+' && value[0] != '-') || value[3] != ':' ||
        !IsDigit(value, 1) || !IsDigit(value, 2) || !IsDigit(value, 4) || !IsDigit(value, 5)) {
      return cannot(zone, "Z07:00");
    }
    const int oh = TwoDigits(value.substr(1)), om = TwoDigits(value.substr(4));
    if (oh > 23) return out_of_range("timezone hour");
    if (om > 59) return out_of_range("timezone minute");
    offset = (oh * 60 + om) * 60 * (value[0] == '-' ? -1 : 1);
    value.remove_prefix(6);
  }
  if (!value.empty()) {
    return Error("parsing time " + QuoteTimeText(text) + ": extra text: " + QuoteTimeText(value));
  }
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nsec, offset);
}

std::string FormatRFC3339(Time t) {
  return FormatLayout(t, kRFC3339Layout);
}

std::string FormatRFC3339Nano(Time t) {
  return FormatLayout(t, "2006-01-02T15:04:05.999999999Z07:00");
}

std::string FormatLayout(Time t, std::string_view layout) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const Civil c = CivilFromSeconds(LocalSeconds(t.Unix(), t.offset()));
  std::string out;
  out.reserve(layout.size() + 16);
  size_t i = 0;
  auto take = [&](std::string_view token) {
    if (layout.substr(i, token.size()) != token) return false;
    i += token.size();
    return true;
  };
  while (i < layout.size()) {
    const char ch = layout[i];
    if (ch == '2' && take("2006")) {
      AppendInt(out, c.year, 4);
    } else if (ch == '0' && take("01")) {
      AppendInt(out, c.month, 2);
    } else if (ch == '0' && take("02")) {
      AppendInt(out, c.day, 2);
    } else if (ch == '0' && take("04")) {
      AppendInt(out, c.minute, 2);
    } else if (ch == '0' && take("05")) {
      AppendInt(out, c.second, 2);
    } else if (ch == '1' && take("15")) {
      AppendInt(out, c.hour, 2);
    } else if (ch == 'J' && take("Jan")) {
      out += kMonths[c.month - 1];
    } else if (ch == 'M' && take("Mon")) {
      out += kDays[c.weekday];
    } else if (ch == 'M' && take("MST")) {
      // Times carry an offset, not a zone name: UTC by name, others by number.
      if (t.offset() == 0) {
        out += "UTC";
      } else {
        AppendOffset(out, t.offset(), false, false);
      }
    } else if (ch == 'Z' && take("Z07:00")) {
      AppendOffset(out, t.offset(), true, true);
    } else if (ch == 'Z' && take("Z0700")) {
      AppendOffset(out, t.offset(), false, true);
    } else if (ch == '-' && take("-07:00")) {
      AppendOffset(out, t.offset(), true, false);
    } else if (ch == '-' && take("-0700")) {
      AppendOffset(out, t.offset(), false, false);
    } else if (ch == '.' && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // A run of one repeated digit is a fraction only when no other digit follows it.
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      if (IsDigit(layout, j)) {
        out.append(layout.substr(i, j - i));
      } else {
        AppendFraction(out, t.Nanosecond(), static_cast<int>(j - i - 1), digit == '9');
      }
      i = j;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteTimeText(orig));
}

uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},         {"us", 1000},      {"\u00b5s", 1000},  // micro sign
      {"\u03bcs", 1000},                                        // Greek small letter mu
      {"ms", 1000000},   {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);

    // Whole part; overflow is an error.
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (whole > kMaxMagnitude / 10) return InvalidDuration(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
      if (whole > kMaxMagnitude) return InvalidDuration(orig);
    }
    const bool have_whole = n > 0;
    s.remove_prefix(n);

    // Fraction; digits beyond what fits are read and ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (full) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        if (next > kMaxMagnitude) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      have_frac = k > 0;
      s.remove_prefix(k);
    }
    if (!have_whole && !have_frac) return InvalidDuration(orig);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration " + QuoteTimeText(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteTimeText(unit_text) + " in duration " +
                   QuoteTimeText(orig));
    }
    if (whole > kMaxMagnitude / unit) return InvalidDuration(orig);
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare dot) left out; returns
// the whole part. Digits are prepended: the text is built from the right.
uint64_t PrependFraction(std::string& rev, uint64_t v, int prec) {
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) rev += digit;
    v /= 10;
  }
  if (printed) rev += '.';
  return v;
}

void PrependInt(std::string& rev, uint64_t v) {
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built in reverse, then turned around.
  std::string rev;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = PrependFraction(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev += 's';
    u = PrependFraction(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        PrependInt(rev, u);
      }
    }
  }
  if (negative) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace palvero::base
