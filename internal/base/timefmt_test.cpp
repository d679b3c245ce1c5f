/*
 * Checks the duration and time texts against tables of literal expected strings, error messages
 * included. Formatting and parsing are tested apart, and RoundTrip joins them for RFC 3339. At
 * builds instants from seconds and nanoseconds for the tests between. The tests that read local
 * time need the zone to be UTC, which is arranged before main and asserted at their start.
 */
#include "internal/base/timefmt.hpp"

#include <gtest/gtest.h>

#include "internal/base/env.hpp"

#include <cstdlib>
#include <limits>
#include <vector>

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

// The cases sit where the unit changes (999ns to 1us, 1s, 1h), where zeros are trimmed or kept,
// and at both ends of int64_t. The smallest value matters because its magnitude has no positive
// int64_t.
TEST(DurationTest, FormatMatchesGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {500ms, "500ms"},
      {1100us, "1.1ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParseMatchesGo) {
  const struct {
    const char* in;
    Duration want;
  } good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+5s", 5s},
      {"1h0m0s", 1h},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m", 2h + 45min},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1.000000001s", 1s + 1ns},
      {"0.3333333333333333333h", 1200s},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  // The 19-digit third of an hour tests the floating-point step: the exact product is a hair under
  // 1200 s and must still come out as 1200 s. The last two cases are the largest and smallest
  // durations.
  for (const auto& c : good) {
    Result<Duration> r = ParseDuration(c.in);
    // Stops the test on failure, because the next line reads the value.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
  };
  // "1s2" fails on its second number, which has no unit. "3000000h" is past the 2562047 whole
  // hours that fit, and "9223372036854775808ns" is one nanosecond too many without a minus sign.
  for (const auto& c : bad) {
    Result<Duration> r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// nanos is added to secs, so an instant before 1970 takes a positive fraction: At(-1, 500000000)
// is half a second before the epoch.
TimePoint At(int64_t secs, int64_t nanos = 0) { return TimePoint(Duration(secs * 1000000000 + nanos)); }

TEST(RFC3339Test, Format) {
  // 1136214245 is the layout's own reference time, 15:04:05 UTC, and serves as the base for most
  // cases here.
  EXPECT_EQ(FormatRFC3339(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(1136214245, 123)), "2006-01-02T15:04:05Z");  // fraction dropped
  EXPECT_EQ(FormatRFC3339Nano(At(1136214245, 123456789)), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1136214245, 120000000)), "2006-01-02T15:04:05.12Z");  // trailing zeros trimmed
  EXPECT_EQ(FormatRFC3339Nano(At(1136214245)), "2006-01-02T15:04:05Z");
  // Before the epoch the second must be floored; truncation would name the wrong one.
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 500000000)), "1969-12-31T23:59:59.5Z");
  // The same instant as above: both the clock and the suffix must move, 15:04 to 08:04 with
  // "-07:00".
  EXPECT_EQ(FormatRFC3339(At(1136214245), -7 * 3600), "2006-01-02T08:04:05-07:00");
  // 1000 ns must keep its leading zeros, ".000001", and the half-hour offset of 19800 s must show
  // its minutes.
  EXPECT_EQ(FormatRFC3339Nano(At(1136214245, 1000), 5 * 3600 + 1800), "2006-01-02T20:34:05.000001+05:30");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339Test, Parse) {
  const struct {
    const char* in;
    TimePoint want;
    int offset;
  } good[] = {
      {"2006-01-02T15:04:05Z", At(1136214245), 0},
      {"2006-01-02T15:04:05.123456789Z", At(1136214245, 123456789), 0},
      {"2006-01-02T15:04:05,5Z", At(1136214245, 500000000), 0},
      {"2006-01-02T15:04:05.1234567891Z", At(1136214245, 123456789), 0},  // extra digits dropped
      {"2006-01-02T08:04:05-07:00", At(1136214245), -25200},
      {"2006-01-02T20:34:05.5+05:30", At(1136214245, 500000000), 19800},
      {"2016-12-31T23:59:59Z", At(1483228799), 0},
      {"2016-02-29T00:00:00Z", At(1456704000), 0},
      {"0001-01-01T00:00:00Z", kZeroTime, 0},
  };
  for (const auto& c : good) {
    // 99 is no case's offset, so the check below proves that the parser wrote the value, even
    // where it is 0 for "Z".
    int offset = 99;
    Result<TimePoint> r = ParseRFC3339(c.in, &offset);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
    EXPECT_EQ(offset, c.offset) << c.in;
  }
  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2016-12-31T23:59:60Z", R"(parsing time "2016-12-31T23:59:60Z": second out of range)"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2015-02-29T00:00:00Z", R"(parsing time "2015-02-29T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
  };
  for (const auto& c : bad) {
    // Leaves out the offset pointer, so the parser also runs with its null default.
    Result<TimePoint> r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Well-formed text, but nanoseconds counted from 1970 in an int64_t do not reach back to year
  // 1000.
  EXPECT_FALSE(ParseRFC3339("1000-01-01T00:00:00Z").has_value());  // outside nanosecond range
}

TEST(RFC3339Test, RoundTrip) {
  // -1 is the last nanosecond of 1969, where both the second and the day must be floored. The
  // largest negative value falls in 1811, well inside the range.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1700000000123456789}, int64_t{-5000000000000000000}}) {
    const TimePoint t{Duration(ns)};
    Result<TimePoint> back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(*back, t);
  }
}

// libc reads TZ itself, so it is set before main, while no other thread
// exists: tests that run first may leave pool threads behind.
const bool kTimefmtTZIsUTC = !SetenvBeforeThreads("TZ", "UTC");

TEST(LogTimeTest, LocalLayout) {
  // In any other zone the expected text would differ, so the test stops here.
  ASSERT_TRUE(kTimefmtTZIsUTC);
  // Has the C library take its zone from TZ again.
  tzset();
  // A fraction one nanosecond short of the next second must be cut, not rounded up.
  EXPECT_EQ(FormatLogTime(At(1136214245, 999999999)), "2006/01/02 15:04:05");
}

TEST(CalendarTest, UtcAndLocalFields) {
  ASSERT_TRUE(kTimefmtTZIsUTC);
  tzset();
  // The fields count as std::tm does: years from 1900, months and days of the year from 0,
  // weekdays from Sunday. Second 0 is thus 70, 0, 1 and weekday 4, a Thursday.
  struct Case {
    std::time_t t;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  // The last case is the final second of 29 February 2024: yday 59 is the leap day itself, after
  // 31 + 28 days.
  for (const Case& c : {Case{0, 70, 0, 1, 0, 0, 0, 4, 0}, Case{1136214245, 106, 0, 2, 15, 4, 5, 1, 1},
                        Case{1709251199, 124, 1, 29, 23, 59, 59, 4, 59}}) {
    // With the zone at UTC both functions must give the same fields.
    for (const std::tm& tm : {UtcCalendar(c.t), LocalCalendar(c.t)}) {
      EXPECT_EQ(std::vector<int>({tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                                  tm.tm_yday}),
                std::vector<int>({c.year, c.mon, c.mday, c.hour, c.min, c.sec, c.wday, c.yday}))
          << c.t;
    }
  }
}

}  // namespace
}  // namespace rodiravo::base
