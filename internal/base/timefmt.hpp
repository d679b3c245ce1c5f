// Go's time texts: Duration.String / ParseDuration, RFC 3339 (with
// nanoseconds) both ways, and the logger's local "2006/01/02 15:04:05".
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace rodiravo::base {

using Duration = std::chrono::nanoseconds;
// Same type as std::chrono::system_clock::time_point on libstdc++.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Go's time.Duration.String: "0s", "1.5s", "1h0m0s", "1m30s", "500ms",
// "1.5µs" (U+00B5), "100ns", "-2s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs μs ms
// s m h; errors read as Go's (`time: invalid duration "x"`).
Result<Duration> ParseDuration(std::string_view s);

// Go's time.RFC3339 ("2006-01-02T15:04:05Z07:00") and RFC3339Nano
// (fraction with trailing zeros trimmed) in UTC ("Z").
std::string FormatRFC3339(TimePoint t);
std::string FormatRFC3339Nano(TimePoint t);
// The same with a fixed offset east of UTC in seconds ("+02:00"; 0 gives "Z").
std::string FormatRFC3339(TimePoint t, int offsetSeconds);
std::string FormatRFC3339Nano(TimePoint t, int offsetSeconds);

// Parses RFC 3339 as Go's time.Parse(time.RFC3339, s): optional fraction
// of 1..9 digits (after '.' or ','), "Z" or "+hh:mm"/"-hh:mm". Like Go, a
// second of 60 is refused ("second out of range"). The offset is applied:
// the result is the instant in UTC. When offsetSeconds is given it receives
// the text's offset.
Result<TimePoint> ParseRFC3339(std::string_view s, int* offsetSeconds = nullptr);

// Go's zero time.Time ("0001-01-01T00:00:00Z", what Go writes for an unset
// time) lies outside TimePoint's range; it is kept as this value, which both
// RFC 3339 directions map to that text. Other instants outside 1678..2261
// are refused by the parser.
inline constexpr TimePoint kZeroTime = TimePoint::min();

// "2006/01/02 15:04:05" in local time (the logger's prefix without the space).
std::string FormatLogTime(TimePoint t);

// The calendar fields of t in UTC and in local time (the C library's zone
// rules), safe from any thread.
std::tm UtcCalendar(std::time_t t);
std::tm LocalCalendar(std::time_t t);

// Go's time.Time.String in local time: "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, none when whole; the zone's name as the
// C library gives it).
std::string FormatLocalTime(TimePoint t);

}  // namespace rodiravo::base
