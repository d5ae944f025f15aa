#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::util {

// A signed span of time at nanosecond resolution: whole seconds and a nanosecond part that is
// always in [0, 999'999'999] (so -0.5 s is {-1, 500'000'000}).
struct Duration {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Duration from_nanos(std::int64_t ns);
  static Duration from_millis(std::int64_t ms);
  static Duration from_seconds(std::int64_t s) { return {s, 0}; }
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// An instant in UTC: seconds since 1970-01-01T00:00:00Z and a nanosecond part in [0, 999'999'999].
// Wide enough for every RFC 3339 date (years 0000-9999) without wrapping.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The local clock's current UTC time.
UtcTime now_utc();

// Checked arithmetic: an error when the result leaves the representable range, never a wrap.
Result<UtcTime> add(UtcTime t, Duration d);
Result<Duration> difference(UtcTime later, UtcTime earlier);  // later - earlier
// Halves a duration, rounding down to a whole nanosecond (toward the earlier time, also when negative).
Duration half_floor(Duration d);

// RFC 3339 reader. Any UTC offset is converted to UTC. Lenient as the device service's dates need:
// 'T', 't' or a blank between date and time; 'Z', 'z', or "UTC" in any letter case for the
// offset; blanks before the separators, before the offset and at the end; a fraction longer than
// nine digits is cut to nanoseconds. An offset must lie within one day. Errors are the reader's
// own description ("premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range").
Result<UtcTime> parse_rfc3339(std::string_view text);

// The instants RFC 3339 can write: years 0000 to 9999.
inline constexpr UtcTime kEarliestRfc3339Time{-62'167'219'200, 0};           // 0000-01-01T00:00:00Z
inline constexpr UtcTime kLatestRfc3339Time{253'402'300'799, 999'999'999};  // 9999-12-31T23:59:59.999999999Z
constexpr bool is_rfc3339_time(UtcTime t) { return t >= kEarliestRfc3339Time && t <= kLatestRfc3339Time; }

// RFC 3339 writer: UTC, "Z", and 3, 6 or 9 fraction digits as needed (none when zero). An instant
// outside years 0000-9999 has no such text: "input is out of range".
Result<std::string> format_rfc3339(UtcTime t);

}  // namespace lindevar::util
