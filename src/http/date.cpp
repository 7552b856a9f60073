/*
 * Writes a time point as fixed-width GMT text and reads three date layouts back through one
 * cursor. The parser picks the layout by the comma alone: at index 3, somewhere else, or absent. A
 * branch then runs the Reader steps in the order of the text, since a step consumes what it
 * matched, and passes the filled std::tm to Finish. A mismatch only clears a flag, so the branches
 * need no checks between steps and Finish decides whether a time comes out.
 */
#include "http/date.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace palvero::http {
namespace {

// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0. Fixed English names
// keep the output independent of the process locale.
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader fails the whole parse on a mismatch.
struct Reader {
  // The text not yet consumed; it must be empty by the time Finish looks.
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Exactly n decimal digits, so a sign or a space fails where strtol would let it pass. A failure
  // returns 0 and consumes nothing.
  int Digits(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  int Month() {
    for (int m = 0; m < 12 && ok; ++m) {
      if (s.substr(0, 3) == kMonths[m]) {
        s.remove_prefix(3);
        return m;
      }
    }
    ok = false;
    return 0;
  }
  int Day(const char* const* names) {
    for (int d = 0; d < 7 && ok; ++d) {
      std::string_view name(names[d]);
      if (s.substr(0, name.size()) == name) {
        s.remove_prefix(name.size());
        return d;
      }
    }
    ok = false;
    return 0;
  }
  void Clock(std::tm& tm) {
    tm.tm_hour = Digits(2);
    Lit(":");
    tm.tm_min = Digits(2);
    Lit(":");
    tm.tm_sec = Digits(2);
  }
};

// Takes tm by value because timegm rewrites its argument. The ranges are checked first, since
// timegm would carry hour 25 into the next day instead of failing. Second 60 is let through for
// leap seconds and carries into the next minute.
std::optional<std::chrono::system_clock::time_point> Finish(const Reader& r, std::tm tm) {
  if (!r.ok || !r.s.empty()) return std::nullopt;
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  // Rounding down before the conversion keeps fractions from rounding up, also before 1970: half a
  // second before the epoch becomes -1, which is 23:59:59 of the previous day.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  // A comma at index 3 can only follow a short day name, as the shortest long names have six
  // letters.
  if (text.size() >= 4 && text[3] == ',') {
    // Sun, 06 Nov 1994 08:49:37 GMT
    Reader r{text};
    r.Day(kDays);
    r.Lit(", ");
    tm.tm_mday = r.Digits(2);
    r.Lit(" ");
    tm.tm_mon = r.Month();
    r.Lit(" ");
    tm.tm_year = r.Digits(4) - 1900;
    r.Lit(" ");
    r.Clock(tm);
    r.Lit(" GMT");
    return Finish(r, tm);
  }
  if (text.find(',') != std::string_view::npos) {
    // Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year that would lie more than 50 years
    // ahead is taken as the past century.
    Reader r{text};
    r.Day(kLongDays);
    r.Lit(", ");
    tm.tm_mday = r.Digits(2);
    r.Lit("-");
    tm.tm_mon = r.Month();
    r.Lit("-");
    int yy = r.Digits(2);
    r.Lit(" ");
    r.Clock(tm);
    r.Lit(" GMT");
    time_t now = time(nullptr);
    std::tm now_tm{};
    gmtime_r(&now, &now_tm);
    // The two digits are first put in the current century. If it is 2024, 94 gives 2094, which is
    // past 2074 and so becomes 1994, while 30 stays 2030.
    int year = (now_tm.tm_year + 1900) / 100 * 100 + yy;
    if (year > now_tm.tm_year + 1900 + 50) year -= 100;
    tm.tm_year = year - 1900;
    return Finish(r, tm);
  }
  // Sun Nov  6 08:49:37 1994
  Reader r{text};
  r.Day(kDays);
  r.Lit(" ");
  tm.tm_mon = r.Month();
  r.Lit(" ");
  // The asctime layout pads the day to two columns with a space, so a second space here means one
  // digit follows ("Nov  6"), and otherwise two do ("Nov 16").
  if (r.ok && !r.s.empty() && r.s.front() == ' ') {
    r.s.remove_prefix(1);
    tm.tm_mday = r.Digits(1);
  } else {
    tm.tm_mday = r.Digits(2);
  }
  r.Lit(" ");
  r.Clock(tm);
  r.Lit(" ");
  tm.tm_year = r.Digits(4) - 1900;
  return Finish(r, tm);
}

}  // namespace palvero::http
