/*
 * Tests reading and writing RFC 3339 times, arithmetic on instants and durations, and the current
 * time. Instants and durations share one form: whole seconds, which may be negative, plus
 * nanoseconds from 0 to 999'999'999 that count forward. Expected values therefore look odd below
 * zero, where -1 ns is {-1, 999'999'999}. Failures come back as error texts that are compared
 * exactly. The round trip ties the writer to the reader, and the arithmetic tables press against
 * the ends of the 64-bit seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace lindevar::util {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 2024-02-29T12:34:56Z
constexpr std::int64_t kLeapDay = 1'709'210'096;

// One input with either the instant it must give or the exact error. The error defaults to empty
// so that accepted inputs can leave it out.
struct ParseCase {
  std::string text;
  std::optional<UtcTime> expected;  // empty: an error is expected
  std::string error = {};
};

// The reader's four failures. The table keeps them apart: a text that merely stops too soon gives
// kEnd, a wrong character where another was required gives kInvalid, extra text after a complete
// time gives kTrailing, and a well-formed field with an impossible value gives kRange.
const std::string kEnd = "premature end of input";
const std::string kInvalid = "input contains invalid characters";
const std::string kTrailing = "trailing input";
const std::string kRange = "input is out of range";

TEST(Rfc3339Reader, Table) {
  // An offset is subtracted to reach UTC, so +03:00 takes 3 * 3600 seconds away. For
  // 2024-03-01T01:00:00+02:00 the UTC time is 23:00 on 29 February: kLeapDay less its own 12:34:56
  // is midnight, plus 23 hours. Blanks may stand before a separator or the zone and at the end,
  // but not at the start, before digits, around the fraction's point or inside an offset. The zone
  // is required, so a text that ends after the seconds is premature.
  const ParseCase cases[] = {
      // Strict forms.
      {"1970-01-01T00:00:00Z", UtcTime{0, 0}},
      {"2024-02-29T12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56+00:00", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56-00:00", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56+03:00", UtcTime{kLeapDay - 3 * 3600, 0}},
      {"2024-02-29T12:34:56-00:30", UtcTime{kLeapDay + 30 * 60, 0}},
      {"2024-02-29T12:34:56+23:59", UtcTime{kLeapDay - 23 * 3600 - 59 * 60, 0}},
      {"2024-02-29T12:34:56-23:59", UtcTime{kLeapDay + 23 * 3600 + 59 * 60, 0}},
      // An offset that moves the instant into the previous day (and month).
      {"2024-03-01T01:00:00+02:00", UtcTime{kLeapDay - 12 * 3600 - 34 * 60 - 56 + 23 * 3600, 0}},
      // Leniencies.
      {"2024-02-29t12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29 12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29\t12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29   12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29 T12:34:56Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56z", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56UTC", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56utc", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56Utc", UtcTime{kLeapDay, 0}},
      {"2024-02-29 12:34:56 UTC", UtcTime{kLeapDay, 0}},
      {"2024 -02\t-29 T12 :34\t:56 Z \t", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56 +03:00 ", UtcTime{kLeapDay - 3 * 3600, 0}},
      {"2024-02-29T12:34:56.5 Z", UtcTime{kLeapDay, 500'000'000}},
      // Fractions of 1 to 9 digits; longer ones are cut, not rounded.
      {"2024-02-29T12:34:56.1Z", UtcTime{kLeapDay, 100'000'000}},
      {"2024-02-29T12:34:56.12Z", UtcTime{kLeapDay, 120'000'000}},
      {"2024-02-29T12:34:56.123Z", UtcTime{kLeapDay, 123'000'000}},
      {"2024-02-29T12:34:56.1234Z", UtcTime{kLeapDay, 123'400'000}},
      {"2024-02-29T12:34:56.12345Z", UtcTime{kLeapDay, 123'450'000}},
      {"2024-02-29T12:34:56.123456Z", UtcTime{kLeapDay, 123'456'000}},
      {"2024-02-29T12:34:56.1234567Z", UtcTime{kLeapDay, 123'456'700}},
      {"2024-02-29T12:34:56.12345678Z", UtcTime{kLeapDay, 123'456'780}},
      {"2024-02-29T12:34:56.123456789Z", UtcTime{kLeapDay, 123'456'789}},
      {"2024-02-29T12:34:56.123456789999Z", UtcTime{kLeapDay, 123'456'789}},
      {"2024-02-29T12:34:56.000000001Z", UtcTime{kLeapDay, 1}},
      {"2024-02-29T12:34:56.000000000Z", UtcTime{kLeapDay, 0}},
      {"2024-02-29T12:34:56.999999999-01:00", UtcTime{kLeapDay + 3600, 999'999'999}},
      // Calendar: leap years and month lengths.
      {"2000-02-29T00:00:00Z", UtcTime{951'782'400, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt, kRange},
      {"1900-02-29T00:00:00Z", std::nullopt, kRange},
      {"2024-02-30T00:00:00Z", std::nullopt, kRange},
      {"2024-04-31T00:00:00Z", std::nullopt, kRange},
      {"2024-12-31T00:00:00Z", UtcTime{1'735'603'200, 0}},
      // A leap second is the first instant of the next minute.
      {"2016-12-31T23:59:60Z", UtcTime{1'483'228'800, 0}},
      {"2016-12-31T23:59:60.25Z", UtcTime{1'483'228'800, 250'000'000}},
      // Around and before 1970.
      {"1969-12-31T23:59:59Z", UtcTime{-1, 0}},
      {"1969-12-31T23:59:59.5Z", UtcTime{-1, 500'000'000}},
      {"1970-01-01T00:00:00+00:01", UtcTime{-60, 0}},
      {"0000-01-01T00:00:00Z", UtcTime{-62'167'219'200, 0}},
      {"0000-01-01T00:00:00+01:00", UtcTime{-62'167'219'200 - 3600, 0}},
      {"9999-12-31T23:59:59.999999999Z", UtcTime{253'402'300'799, 999'999'999}},
      // Premature end.
      {"", std::nullopt, kEnd},
      {"2024", std::nullopt, kEnd},
      {"2024-02-2", std::nullopt, kEnd},
      {"2024-02-29", std::nullopt, kEnd},
      {"2024-02-29 ", std::nullopt, kEnd},
      {"2024-02-29T12:34", std::nullopt, kEnd},
      {"2024-02-29T12:34:56", std::nullopt, kEnd},
      {"2024-02-29T12:34:56 ", std::nullopt, kEnd},
      {"2024-02-29T12:34:56.", std::nullopt, kEnd},
      {"2024-02-29T12:34:56+03", std::nullopt, kEnd},
      {"2024-02-29T12:34:56+03:0", std::nullopt, kEnd},
      // Invalid characters, including blanks where none are allowed.
      {"abcd-02-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024-0a-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024/02/29T12:34:56Z", std::nullopt, kInvalid},
      {"24-02-29T12:34:56Z", std::nullopt, kInvalid},
      {"20245-02-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024-2-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024-02-29X12:34:56Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56X", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56UT", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56GMT", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56.Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56.1234567890aZ", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56+0300", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56+3:00", std::nullopt, kInvalid},
      {" 2024-02-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024- 02-29T12:34:56Z", std::nullopt, kInvalid},
      {"2024-02-29T 12:34:56Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:5 6Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56 .5Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56. 5Z", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56+ 03:00", std::nullopt, kInvalid},
      {"2024-02-29T12:34:56+03 :00", std::nullopt, kInvalid},
      // Trailing input.
      {"2024-02-29T12:34:56Zx", std::nullopt, kTrailing},
      {"2024-02-29T12:34:56Z Z", std::nullopt, kTrailing},
      {"2024-02-29T12:34:56+03:00 x", std::nullopt, kTrailing},
      {"2024-02-29T12:34:56UTCx", std::nullopt, kTrailing},
      // Out of range fields and offsets.
      {"2024-00-01T00:00:00Z", std::nullopt, kRange},
      {"2024-13-01T00:00:00Z", std::nullopt, kRange},
      {"2024-01-00T00:00:00Z", std::nullopt, kRange},
      {"2024-01-32T00:00:00Z", std::nullopt, kRange},
      {"2024-01-01T24:00:00Z", std::nullopt, kRange},
      {"2024-01-01T00:60:00Z", std::nullopt, kRange},
      {"2024-01-01T00:00:61Z", std::nullopt, kRange},
      {"2024-01-01T00:00:00+24:00", std::nullopt, kRange},
      {"2024-01-01T00:00:00-24:00", std::nullopt, kRange},
      {"2024-01-01T00:00:00+99:00", std::nullopt, kRange},
      {"2024-01-01T00:00:00+00:60", std::nullopt, kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.text + "\"");
    const auto got = parse_rfc3339(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->seconds, c.expected->seconds);
      EXPECT_EQ(got->nanos, c.expected->nanos);
    } else {
      // The streamed values are evaluated only when the assertion fails, which is when got holds a
      // time, so reading through it here is valid.
      ASSERT_FALSE(got.has_value()) << "parsed as " << got->seconds << "." << got->nanos;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(Rfc3339Writer, Table) {
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 100'000'000 ns prints as
  // .100 and 10 ns as .000000010. Before 1970 the day must be rounded down. For -86'401 that gives
  // day -2 and 86'399 seconds, so 1969-12-30T23:59:59, where plain division would give day -1 and
  // a negative time of day.
  const struct {
    UtcTime time;
    std::string text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 100'000'000}, "1970-01-01T00:00:00.100Z"},
      {{0, 123'000'000}, "1970-01-01T00:00:00.123Z"},
      {{0, 123'456'000}, "1970-01-01T00:00:00.123456Z"},
      {{0, 1'000}, "1970-01-01T00:00:00.000001Z"},
      {{0, 123'456'789}, "1970-01-01T00:00:00.123456789Z"},
      {{0, 1}, "1970-01-01T00:00:00.000000001Z"},
      {{0, 10}, "1970-01-01T00:00:00.000000010Z"},
      {{kLeapDay, 0}, "2024-02-29T12:34:56Z"},
      {{1'483'228'799, 0}, "2016-12-31T23:59:59Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{-86'400, 0}, "1969-12-31T00:00:00Z"},
      {{-86'401, 0}, "1969-12-30T23:59:59Z"},
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.time), c.text);
  }
}

// The reader accepts more than the writer can produce, because it checks the year as written,
// before the offset is applied. With -23:59 the last second of 9999 moves 86'340 seconds on, into
// the year 10000 in UTC. The writer must return an error there, and also at kMax and kMin.
TEST(Rfc3339Writer, RefusesInstantsOutsideTheYearsItCanWrite) {
  const UtcTime cases[] = {
      {253'402'300'800, 0},                  // 10000-01-01T00:00:00Z
      {-62'167'219'201, 999'999'999},        // 0.000000001 s before 0000-01-01
      {kMax, 999'999'999},
      {kMin, 0},
      *parse_rfc3339("9999-12-31T23:59:59-23:59"),  // readable, but past 9999 in UTC
      *parse_rfc3339("0000-01-01T00:00:00+23:59"),
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.seconds);
    EXPECT_EQ(format_rfc3339(t), std::unexpected(std::string("input is out of range")));
  }
}

TEST(Rfc3339RoundTrip, WriterOutputReadsBack) {
  // A step of about 114 days plus an odd number of seconds lands on every month, day and time
  // field across 0000-9999; the fractions cycle through all three widths.
  const std::int64_t first = -62'167'219'200;
  const std::int64_t last = 253'402'300'799;
  const std::uint32_t fractions[] = {0, 7'000'000, 7'000, 7, 999'999'999};
  std::size_t i = 0;
  // Each step is 114 days, 7 hours, 29 minutes and 3 seconds. The index moves along with it, so
  // the fraction changes on each pass, and there are about 32,000 passes.
  for (std::int64_t s = first; s <= last; s += 9'876'543, ++i) {
    const UtcTime t{s, fractions[i % std::size(fractions)]};
    const std::string text = format_rfc3339(t).value();
    const auto back = parse_rfc3339(text);
    // ASSERT stops at the first mismatch, so that one fault does not print thousands of failures.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    ASSERT_EQ(*back, t) << text;
  }
  // The steps above end 4'094'606 seconds short of the last writable second, so the limits get a
  // check of their own.
  for (const UtcTime edge : {kEarliestRfc3339Time, kLatestRfc3339Time})
    EXPECT_EQ(parse_rfc3339(format_rfc3339(edge).value()), edge);
}

// Seconds are rounded down and the rest is added as positive nanoseconds: -1'500'000'000 ns
// becomes -2 s and 500'000'000 ns. The kMin rows rule out negating the input first, since its
// positive counterpart does not fit in 64 bits. There from_millis gives -9'223'372'036'854'776 s
// and 192 ms.
TEST(Duration, FromNanosAndMillisNormalise) {
  const struct {
    Duration got;
    Duration expected;
  } cases[] = {
      {Duration::from_nanos(0), {0, 0}},
      {Duration::from_nanos(1'500'000'000), {1, 500'000'000}},
      {Duration::from_nanos(-1), {-1, 999'999'999}},
      {Duration::from_nanos(-1'500'000'000), {-2, 500'000'000}},
      {Duration::from_nanos(-1'000'000'000), {-1, 0}},
      {Duration::from_nanos(kMin), {-9'223'372'037, 145'224'192}},
      {Duration::from_millis(1'234), {1, 234'000'000}},
      {Duration::from_millis(-1), {-1, 999'000'000}},
      {Duration::from_millis(kMax), {9'223'372'036'854'775, 807'000'000}},
      {Duration::from_millis(kMin), {-9'223'372'036'854'776, 192'000'000}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].got.seconds, cases[i].expected.seconds);
    EXPECT_EQ(cases[i].got.nanos, cases[i].expected.nanos);
  }
}

// Nanoseconds are summed and at most one second is carried: 10.9 s plus 0.2 s is {11,
// 100'000'000}. Minus 5'200 ms is held as {-6, 800'000'000}, so added to 5.1 s it gives {-1,
// 900'000'000} without a borrow. At kMax a fraction alone still fits, but a carry out of it must
// be reported and not wrap around.
TEST(TimeArithmetic, Add) {
  const struct {
    UtcTime t;
    Duration d;
    std::optional<UtcTime> expected;
  } cases[] = {
      {{0, 0}, {1, 500'000'000}, UtcTime{1, 500'000'000}},
      {{10, 900'000'000}, {0, 200'000'000}, UtcTime{11, 100'000'000}},
      {{0, 0}, Duration::from_nanos(-1), UtcTime{-1, 999'999'999}},
      {{5, 100'000'000}, Duration::from_millis(-5'200), UtcTime{-1, 900'000'000}},
      {{kMax, 0}, {0, 999'999'999}, UtcTime{kMax, 999'999'999}},
      {{kMax, 999'999'999}, {0, 1}, std::nullopt},
      {{kMax, 0}, {1, 0}, std::nullopt},
      {{kMin, 0}, {0, 1}, UtcTime{kMin, 1}},
      {{kMin, 0}, Duration::from_nanos(-1), std::nullopt},
      {{kMin, 0}, {kMax, 999'999'999}, UtcTime{-1, 999'999'999}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto got = add(cases[i].t, cases[i].d);
    if (cases[i].expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *cases[i].expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "date-time out of range");
    }
  }
}

// The first operand need not be the later one: 3.9 s less 5.1 s is -1.2 s, held as {-2,
// 800'000'000}. When the nanoseconds would go negative, a second is borrowed. That is why kMin
// less one nanosecond is refused while kMin less zero is fine.
TEST(TimeArithmetic, Difference) {
  const struct {
    UtcTime later;
    UtcTime earlier;
    std::optional<Duration> expected;
  } cases[] = {
      {{5, 100'000'000}, {3, 900'000'000}, Duration{1, 200'000'000}},
      {{3, 900'000'000}, {5, 100'000'000}, Duration{-2, 800'000'000}},
      {{0, 0}, {0, 1}, Duration{-1, 999'999'999}},
      {{7, 7}, {7, 7}, Duration{0, 0}},
      {{-1, 0}, {1, 0}, Duration{-2, 0}},
      {{kMax, 999'999'999}, {0, 0}, Duration{kMax, 999'999'999}},
      {{kMax, 0}, {-1, 0}, std::nullopt},
      {{kMin, 0}, {0, 0}, Duration{kMin, 0}},
      {{kMin, 0}, {0, 1}, std::nullopt},
      {{kMax, 0}, {kMin, 0}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto got = difference(cases[i].later, cases[i].earlier);
    if (cases[i].expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *cases[i].expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "date-time out of range");
    }
  }
}

// Division in C++ rounds toward zero, so negative values need care: half of -3 ns must be -2 ns,
// not -1. An odd second passes 500'000'000 ns down to the fraction. For {kMax, 999'999'999} that
// makes 500'000'000 + 499'999'999, which still stays below a full second.
TEST(TimeArithmetic, HalfFloorRoundsTowardNegativeInfinity) {
  const struct {
    Duration d;
    Duration expected;
  } cases[] = {
      {{0, 0}, {0, 0}},
      {{3, 0}, {1, 500'000'000}},
      {{0, 1}, {0, 0}},
      {{0, 3}, {0, 1}},
      {{1, 1}, {0, 500'000'000}},
      {Duration::from_nanos(-1), Duration::from_nanos(-1)},
      {Duration::from_nanos(-2), Duration::from_nanos(-1)},
      {Duration::from_nanos(-3), Duration::from_nanos(-2)},
      {{-1, 0}, {-1, 500'000'000}},
      {{-3, 0}, {-2, 500'000'000}},
      {{kMax, 999'999'999}, {kMax / 2, 999'999'999}},
      {{kMin, 0}, {kMin / 2, 0}},
      {{kMin, 1}, {kMin / 2, 0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(half_floor(cases[i].d), cases[i].expected);
  }
}

// Takes a system clock reading on either side of now_utc and requires the result to lie between
// them. Equality is allowed, as the clock may not advance between calls. Dropping digits in
// now_utc could put it below the first reading.
TEST(Clock, NowUtcFollowsTheSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const UtcTime now = now_utc();
  const auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // Widened to 128 bits before multiplying, because seconds cover the full 64-bit range and a
  // billion times that would overflow.
  const __int128 ns = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos;
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
}

}  // namespace
}  // namespace lindevar::util
