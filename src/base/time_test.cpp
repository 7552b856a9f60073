#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace palvero::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ParseRFC3339Accepts) {
  struct Case {
    std::string_view text;
    int64_t unix;
    int32_t nsec;
    int offset;
    std::string_view nano;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-10-08T14:00:00+02:00", 1791460800, 0, 7200, "2026-10-08T14:00:00+02:00"},
      {"2026-10-08T07:30:00-04:30", 1791460800, 0, -16200, "2026-10-08T07:30:00-04:30"},
      {"2026-10-08T12:00:00+00:00", 1791460800, 0, 0, "2026-10-08T12:00:00Z"},
      {"2026-10-08T12:00:00-00:00", 1791460800, 0, 0, "2026-10-08T12:00:00Z"},
      {"2024-02-29T23:59:59.5Z", 1709251199, 500000000, 0, "2024-02-29T23:59:59.5Z"},
      {"2024-02-29T23:59:59.000000001Z", 1709251199, 1, 0, "2024-02-29T23:59:59.000000001Z"},
      {"2024-02-29T23:59:59.120Z", 1709251199, 120000000, 0, "2024-02-29T23:59:59.12Z"},
      {"2024-02-29T23:59:59.000Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, 0, "1969-12-31T23:59:59.25Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1600-02-29T12:00:00Z", -11670955200, 0, 0, "1600-02-29T12:00:00Z"},
      {"2026-01-01T00:00:00+23:59", 1767225600 - 86340, 0, 86340, "2026-01-01T00:00:00+23:59"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->offset(), c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.text;
  }
}

TEST(Time, ParseRFC3339Errors) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"26-10-08T14:00:00Z",
       R"(parsing time "26-10-08T14:00:00Z")" + layout + R"("26-10-08T14:00:00Z" as "2006")"},
      {"2026/10/08T14:00:00Z",
       R"(parsing time "2026/10/08T14:00:00Z")" + layout + R"("/10/08T14:00:00Z" as "-")"},
      {"2026-1-08T14:00:00Z",
       R"(parsing time "2026-1-08T14:00:00Z")" + layout + R"("1-08T14:00:00Z" as "01")"},
      {"2026-10-8T14:00:00Z",
       R"(parsing time "2026-10-8T14:00:00Z")" + layout + R"("8T14:00:00Z" as "02")"},
      {"2026-10-08 14:00:00Z",
       R"(parsing time "2026-10-08 14:00:00Z")" + layout + R"(" 14:00:00Z" as "T")"},
      {"2026-10-08t14:00:00Z",
       R"(parsing time "2026-10-08t14:00:00Z")" + layout + R"("t14:00:00Z" as "T")"},
      {"2026-10-08T4:00:00Z",
       R"(parsing time "2026-10-08T4:00:00Z")" + layout + R"("4:00:00Z" as "15")"},
      {"2026-10-08T14.00:00Z",
       R"(parsing time "2026-10-08T14.00:00Z")" + layout + R"(".00:00Z" as ":")"},
      {"2026-10-08T14:0:00Z",
       R"(parsing time "2026-10-08T14:0:00Z")" + layout + R"("0:00Z" as "04")"},
      {"2026-10-08T14:00:0Z", R"(parsing time "2026-10-08T14:00:0Z")" + layout + R"("0Z" as "05")"},
      // Without a zone, with a lower-case "z", with a comma, with ten fraction digits, with a
      // bare dot and with a short offset the zone element fails.
      {"2026-10-08T14:00:00",
       R"(parsing time "2026-10-08T14:00:00")" + layout + R"("" as "Z07:00")"},
      {"2026-10-08T14:00:00z",
       R"(parsing time "2026-10-08T14:00:00z")" + layout + R"("z" as "Z07:00")"},
      {"2026-10-08T14:00:00,5Z",
       R"(parsing time "2026-10-08T14:00:00,5Z")" + layout + R"(",5Z" as "Z07:00")"},
      {"2026-10-08T14:00:00.1234567891Z",
       R"(parsing time "2026-10-08T14:00:00.1234567891Z")" + layout + R"("1Z" as "Z07:00")"},
      {"2026-10-08T14:00:00.Z",
       R"(parsing time "2026-10-08T14:00:00.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"2026-10-08T14:00:00+0200",
       R"(parsing time "2026-10-08T14:00:00+0200")" + layout + R"("+0200" as "Z07:00")"},
      {"2026-10-08T14:00:00+02",
       R"(parsing time "2026-10-08T14:00:00+02")" + layout + R"("+02" as "Z07:00")"},
      {"2026-10-08T14:00:00*02:00",
       R"(parsing time "2026-10-08T14:00:00*02:00")" + layout + R"("*02:00" as "Z07:00")"},
      {" 2026-10-08T14:00:00Z",
       R"(parsing time " 2026-10-08T14:00:00Z")" + layout + R"(" 2026-10-08T14:00:00Z" as "2006")"},
      {"2026-10-08T14:00:00Z ", R"(parsing time "2026-10-08T14:00:00Z ": extra text: " ")"},
      {"2026-10-08T14:00:00+02:00:00",
       R"(parsing time "2026-10-08T14:00:00+02:00:00": extra text: ":00")"},
      {"2026-13-08T14:00:00Z", R"(parsing time "2026-13-08T14:00:00Z": month out of range)"},
      {"2026-00-08T14:00:00Z", R"(parsing time "2026-00-08T14:00:00Z": month out of range)"},
      {"2026-02-29T14:00:00Z", R"(parsing time "2026-02-29T14:00:00Z": day out of range)"},
      {"1900-02-29T14:00:00Z", R"(parsing time "1900-02-29T14:00:00Z": day out of range)"},
      {"2026-04-31T14:00:00Z", R"(parsing time "2026-04-31T14:00:00Z": day out of range)"},
      {"2026-04-00T14:00:00Z", R"(parsing time "2026-04-00T14:00:00Z": day out of range)"},
      {"2026-10-08T24:00:00Z", R"(parsing time "2026-10-08T24:00:00Z": hour out of range)"},
      {"2026-10-08T14:60:00Z", R"(parsing time "2026-10-08T14:60:00Z": minute out of range)"},
      {"2026-10-08T14:00:60Z", R"(parsing time "2026-10-08T14:00:60Z": second out of range)"},
      {"2026-10-08T14:00:00+24:00",
       R"(parsing time "2026-10-08T14:00:00+24:00": timezone hour out of range)"},
      {"2026-10-08T14:00:00+02:60",
       R"(parsing time "2026-10-08T14:00:00+02:60": timezone minute out of range)"},
      // The text is quoted so that the message stays one printable line.
      {"2026-10-08\n", "parsing time \"2026-10-08\\x0a\"" + layout + "\"\\x0a\" as \"T\""},
      {"2026-10-08T14:00:00Z\xc3\xa9\"",
       R"(parsing time "2026-10-08T14:00:00Z\xc3\xa9\"": extra text: "\xc3\xa9\"")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Time, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // Zero in another offset is still the zero instant.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(zero.UnixNanos(), std::numeric_limits<int64_t>::min());
}

TEST(Time, ComparesInstantsNotOffsets) {
  auto a = ParseRFC3339("2026-10-08T14:00:00+02:00");
  auto b = ParseRFC3339("2026-10-08T12:00:00Z");
  auto c = ParseRFC3339("2026-10-08T12:00:00.000000001Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_GT(*c, *a);
  EXPECT_NE(a->offset(), b->offset());
}

TEST(Time, Format) {
  struct Case {
    Time t;
    std::string_view rfc, nano;
  } cases[] = {
      {Time::FromUnix(1791460800, 0, 7200), "2026-10-08T14:00:00+02:00",
       "2026-10-08T14:00:00+02:00"},
      {Time::FromUnix(1791460800, 123456789, -9000), "2026-10-08T09:30:00-02:30",
       "2026-10-08T09:30:00.123456789-02:30"},
      {Time::FromUnix(1791460800, 100), "2026-10-08T12:00:00Z", "2026-10-08T12:00:00.0000001Z"},
      {Time::FromUnixNanos(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnixMilli(1500), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.5Z"},
      // Past 9999 the year grows a digit; the caller sees it through Year().
      {Time::FromUnix(253402300800), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
  EXPECT_EQ(Time::FromUnix(253402300799).Year(), 9999);
  EXPECT_EQ(Time::FromUnix(253402300800).Year(), 10000);
  // The year is that of the time's own offset.
  EXPECT_EQ(Time::FromUnix(253402300799, 0, 3600).Year(), 10000);
}

TEST(Time, FormatLayout) {
  const Time t = Time::FromUnix(1791460800, 45006000, 7200);  // Thu 2026-10-08 14:00:00.045006
  const Time utc = Time::FromUnix(1767225600 + 3723);         // 2026-01-01 01:02:03 UTC
  struct Case {
    Time t;
    std::string_view layout, want;
  } cases[] = {
      {utc, "15:04:05", "01:02:03"},
      {utc, "2006-01-02 15:04 UTC", "2026-01-01 01:02 UTC"},
      {t, "Mon Jan 02 2006", "Thu Oct 08 2026"},
      {t, "MST", "+0200"},
      {utc, "MST", "UTC"},
      {t, "Z07:00|-07:00|Z0700|-0700", "+02:00|+02:00|+0200|+0200"},
      {utc, "Z07:00|-07:00|Z0700|-0700", "Z|+00:00|Z|+0000"},
      {t.In(-34200), "Z07:00 -0700", "-09:30 -0930"},
      {t, "05.000", "00.045"},
      {t, "05.000000000", "00.045006000"},
      {t, "05.999999999", "00.045006"},
      {t, "05.9", "00"},
      {t, "05.99", "00.04"},
      {utc, "05.999", "03"},
      {utc, "05.000", "03.000"},
      // A run of zeros followed by another digit is not a fraction.
      {t, ".0012", ".0012"},
      {t, "T 1 x", "T 1 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLayout(c.t, c.layout), c.want) << c.layout;
  }
}

TEST(Time, Local) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // A rule written out in full needs no zone files on the machine.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const Time summer = Time::FromUnix(1783000000);  // 2026-07-02
  const Time winter = Time::FromUnix(1767225600);  // 2026-01-01
  EXPECT_EQ(summer.Local().offset(), 7200);
  EXPECT_EQ(winter.Local().offset(), 3600);
  EXPECT_EQ(summer.Local(), summer);
  EXPECT_EQ(FormatRFC3339(winter.Local()), "2026-01-01T01:00:00+01:00");
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, Arithmetic) {
  const Time t = Time::FromUnix(100, 900000000, 3600);
  EXPECT_EQ(t.Add(milliseconds(200)), Time::FromUnix(101, 100000000));
  EXPECT_EQ(t.Add(milliseconds(200)).offset(), 3600);
  EXPECT_EQ(t.Add(-seconds(101)), Time::FromUnix(-1, 900000000));
  EXPECT_EQ(t.Sub(Time::FromUnix(99, 950000000)), milliseconds(950));
  EXPECT_EQ(Time::FromUnix(99, 950000000).Sub(t), -milliseconds(950));
  // Spans beyond what a duration holds saturate.
  EXPECT_EQ(Time::FromUnix(253402300799).Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(253402300799)), nanoseconds::min());
  // Out-of-range nanoseconds carry into seconds.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  EXPECT_EQ(Time::FromUnixNanos(-1500000000), Time::FromUnix(-2, 500000000));
  EXPECT_EQ(Time::FromUnix(-2, 500000000).UnixMilli(), -1500);
  EXPECT_EQ(Time::FromUnixMilli(-1500), Time::FromUnix(-2, 500000000));
  // Milliseconds far past what nanoseconds hold.
  EXPECT_EQ(Time::FromUnixMilli(253402300799123), Time::FromUnix(253402300799, 123000000));
  EXPECT_EQ(Time::FromUnix(-2, 500000000).UnixNanos(), -1500000000);
  EXPECT_EQ(Time::FromUnix(253402300799).UnixNanos(), std::numeric_limits<int64_t>::max());
  // Adding to the far ends stays at the ends instead of wrapping.
  const Time far = Time::FromUnix(std::numeric_limits<int64_t>::max());
  EXPECT_GE(far.Add(hours(1)), far);
}

TEST(Time, Truncate) {
  const Time t = Time::FromUnix(1791460800 + 3723, 987654321, 7200);  // 13:02:03.987654321Z
  EXPECT_EQ(t.Truncate(seconds(1)), Time::FromUnix(1791460800 + 3723));
  EXPECT_EQ(t.Truncate(milliseconds(1)), Time::FromUnix(1791460800 + 3723, 987000000));
  EXPECT_EQ(t.Truncate(minutes(1)), Time::FromUnix(1791460800 + 3720));
  // Days are counted in UTC, whatever offset the time is shown in.
  EXPECT_EQ(t.Truncate(hours(24)), Time::FromUnix(1791460800 - 43200));
  EXPECT_EQ(t.Truncate(seconds(1)).offset(), 7200);
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  EXPECT_EQ(Time::FromUnix(-1, 500000000).Truncate(seconds(1)), Time::FromUnix(-1));
}

TEST(Duration, Parse) {
  struct Case {
    std::string_view text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"-1.5h", -minutes(90)},
      {"+2h45m", minutes(165)},
      {"1h30m0s", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"100ns", nanoseconds(100)},
      {"7us", microseconds(7)},
      {"7\u00b5s", microseconds(7)},
      {"7\u03bcs", microseconds(7)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      // Fraction digits past what can count are read and ignored.
      {"1.0000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1.5.s", R"(time: missing unit in duration "1.5.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"2é", R"(time: unknown unit "\xc3\xa9" in duration "2\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(1), "1m0s"},
      {minutes(90), "1h30m0s"},
      {hours(2) + nanoseconds(1), "2h0m0.000000001s"},
      {-minutes(90) - seconds(5), "-1h30m5s"},
      {-nanoseconds(5), "-5ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // What is written reads back as the same duration.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

}  // namespace
}  // namespace palvero::base
