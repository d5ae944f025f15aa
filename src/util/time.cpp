/*
 * Converts between RFC 3339 text and instants counted from 1970, and does arithmetic on instants
 * and spans. Sums are formed as 128-bit nanosecond totals and split back by floor division, so the
 * nanosecond part stays non-negative as the comparisons and the formatter need. Parsing moves a
 * cursor over the text, settles the syntax first and the field ranges last, then turns the
 * calendar date into a day count. Formatting checks the range and runs the inverse calendar
 * conversion.
 */
#include "util/time.hpp"

#include "util/ascii.hpp"

#include <chrono>
#include <limits>

namespace lindevar::util {

namespace {

// `__extension__` keeps pedantic builds from complaining about this non-standard type. Any int64
// count of seconds times 10^9 needs about 93 bits, so totals and their sums fit with room to
// spare.
__extension__ typedef __int128 Int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

struct Split {
  Int128 seconds;
  std::uint32_t nanos;
};

// Floor division, so that the nanosecond part stays non-negative for instants before 1970.
Split split_nanos(Int128 total) {
  Int128 seconds = total / kNanosPerSecond;
  Int128 rest = total % kNanosPerSecond;
  // For a total of -1 the division gives 0 seconds and rest -1; the step down makes it -1 s and
  // 999'999'999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

bool fits_int64(Int128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

Int128 total_nanos(std::int64_t seconds, std::uint32_t nanos) {
  return static_cast<Int128>(seconds) * kNanosPerSecond + nanos;
}

// Howard Hinnant's days_from_civil / civil_from_days (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // Floors the division for negative years: January of year 0 arrives here as y = -1, and (-1 -
  // 399) / 400 gives era -1 instead of 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. The 153/5 slope reproduces the month lengths: April is
  // month 1 of this count, and (153 + 2) / 5 = 31 days precede it.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last term moves day 0 from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: (146096 - 100 + 4 - 1) / 365 is 399, where without it the year would come out as 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 map to 3 to 12, and 10 and 11 to January and February, which
  // belong to the next calendar year and get the extra 1 below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, since it indexes the table; the parser checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr char kPrematureEnd[] = "premature end of input";
constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kTrailing[] = "trailing input";
constexpr char kOutOfRange[] = "input is out of range";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cursor over the text being parsed. pos_ never passes the end, and a failed read leaves it at the
// character that did not fit.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Requires !at_end(); callers test that first.
  char peek() const { return text_[pos_]; }

  // Counts the blanks skipped, so a blank date/time separator can be told apart from none.
  std::size_t skip_blanks() {
    const std::size_t start = pos_;
    while (!at_end() && is_blank(peek())) ++pos_;
    return pos_ - start;
  }

  // Reads exactly `count` digits, so a shorter field fails. Running out of text and meeting a
  // wrong character give different errors.
  Result<unsigned> digits(std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) return fail(kPrematureEnd);
      if (!ascii_is_digit(peek())) return fail(kInvalid);
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> expect(char c) {
    if (at_end()) return fail(kPrematureEnd);
    if (peek() != c) return fail(kInvalid);
    ++pos_;
    return {};
  }

  Result<void> blanks_then(char c) {
    skip_blanks();
    return expect(c);
  }

  // Fraction digits after the '.'; digits beyond the ninth are checked and dropped.
  Result<std::uint32_t> fraction() {
    if (at_end()) return fail(kPrematureEnd);
    if (!ascii_is_digit(peek())) return fail(kInvalid);
    std::uint32_t value = 0;
    int used = 0;
    while (!at_end() && ascii_is_digit(peek())) {
      // Nine digits reach at most 999'999'999, which fits 32 bits; a tenth could overflow.
      if (used < 9) {
        value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
        ++used;
      }
      ++pos_;
    }
    // Scales short fractions to nanoseconds: ".25" is read as 25 and padded to 250'000'000.
    for (; used < 9; ++used) value *= 10;
    return value;
  }

  // "UTC" in any letter case.
  bool take_utc() {
    // Nothing is consumed on a mismatch, so the caller can go on to test for a numeric offset.
    if (text_.size() - pos_ < 3) return false;
    if (ascii_lower(text_[pos_]) != 'u' || ascii_lower(text_[pos_ + 1]) != 't' || ascii_lower(text_[pos_ + 2]) != 'c') {
      return false;
    }
    pos_ += 3;
    return true;
  }

  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Duration Duration::from_nanos(std::int64_t ns) {
  const Split s = split_nanos(ns);
  return {static_cast<std::int64_t>(s.seconds), s.nanos};
}

Duration Duration::from_millis(std::int64_t ms) {
  // Widened before multiplying, because a large millisecond count would overflow 64 bits as
  // nanoseconds. The resulting seconds are smaller than ms, so narrowing them needs no check.
  const Split s = split_nanos(static_cast<Int128>(ms) * 1'000'000);
  return {static_cast<std::int64_t>(s.seconds), s.nanos};
}

UtcTime now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const Split s = split_nanos(ns);
  return {static_cast<std::int64_t>(s.seconds), s.nanos};
}

Result<UtcTime> add(UtcTime t, Duration d) {
  const Split s = split_nanos(total_nanos(t.seconds, t.nanos) + total_nanos(d.seconds, d.nanos));
  // Two extreme inputs can sum to more seconds than 64 bits hold, so this must come before the
  // narrowing cast.
  if (!fits_int64(s.seconds)) return fail("date-time out of range");
  return UtcTime{static_cast<std::int64_t>(s.seconds), s.nanos};
}

Result<Duration> difference(UtcTime later, UtcTime earlier) {
  const Split s = split_nanos(total_nanos(later.seconds, later.nanos) - total_nanos(earlier.seconds, earlier.nanos));
  if (!fits_int64(s.seconds)) return fail("date-time out of range");
  return Duration{static_cast<std::int64_t>(s.seconds), s.nanos};
}

Duration half_floor(Duration d) {
  Int128 total = total_nanos(d.seconds, d.nanos);
  // Division truncates toward zero; odd negative totals need one more step down.
  Int128 half = total / 2;
  // For -3 the division gives -1, and the step down gives -2, the floor of -1.5.
  if (total < 0 && total % 2 != 0) --half;
  const Split s = split_nanos(half);
  return {static_cast<std::int64_t>(s.seconds), s.nanos};
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r(text);

  auto year = r.digits(4);
  if (!year) return fail(year.error());
  if (auto ok = r.blanks_then('-'); !ok) return fail(ok.error());
  auto month = r.digits(2);
  if (!month) return fail(month.error());
  if (auto ok = r.blanks_then('-'); !ok) return fail(ok.error());
  auto day = r.digits(2);
  if (!day) return fail(day.error());

  // 'T', 't', or a blank; any blanks before a 'T' are allowed, and of a run of blanks the last
  // one serves as the separator.
  const std::size_t blanks = r.skip_blanks();
  if (r.at_end()) return fail(kPrematureEnd);
  if (r.peek() == 'T' || r.peek() == 't') {
    r.advance();
  } else if (blanks == 0) {
    return fail(kInvalid);
  }

  // The hour must follow a 'T' directly; blanks are skipped before that letter, not after it.
  auto hour = r.digits(2);
  if (!hour) return fail(hour.error());
  if (auto ok = r.blanks_then(':'); !ok) return fail(ok.error());
  auto minute = r.digits(2);
  if (!minute) return fail(minute.error());
  if (auto ok = r.blanks_then(':'); !ok) return fail(ok.error());
  auto second = r.digits(2);
  if (!second) return fail(second.error());

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    auto f = r.fraction();
    if (!f) return fail(f.error());
    nanos = *f;
  }

  r.skip_blanks();
  // The offset is required: text that ends after the seconds is refused, not taken as UTC.
  if (r.at_end()) return fail(kPrematureEnd);
  std::int64_t offset_seconds = 0;
  bool offset_out_of_range = false;
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else if (r.take_utc()) {
    // UTC: no offset.
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '+' ? 1 : -1;
    r.advance();
    auto oh = r.digits(2);
    if (!oh) return fail(oh.error());
    if (auto ok = r.expect(':'); !ok) return fail(ok.error());
    auto om = r.digits(2);
    if (!om) return fail(om.error());
    // Remembered, not returned at once, so that a syntax error later in the text is reported ahead
    // of the range error.
    offset_out_of_range = *oh >= 24 || *om > 59;
    // "+05:30" gives 19800. Local time is ahead of UTC there, so the amount is subtracted below.
    offset_seconds = sign * (static_cast<std::int64_t>(*oh) * 3600 + *om * 60);
  } else {
    return fail(kInvalid);
  }
  r.skip_blanks();
  if (!r.at_end()) return fail(kTrailing);

  // The month tests come first because days_in_month indexes a table with the month, and || stops
  // at the first failure.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 60 || offset_out_of_range) {
    return fail(kOutOfRange);
  }

  // A leap second (:60) is read as the first instant of the next minute.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                               static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second - offset_seconds;
  return UtcTime{seconds, nanos};
}

Result<std::string> format_rfc3339(UtcTime t) {
  if (!is_rfc3339_time(t)) return fail("input is out of range");
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t rest = t.seconds % kSecondsPerDay;
  // Floors as split_nanos does: second -1 becomes day -1 with 86399 left, which is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);

  std::string out;
  out.reserve(32);
  // Collects digits from the lowest up, pads with zeros to the width, then writes them in reverse.
  // The width is a minimum; 24 characters hold any 64-bit value.
  auto put = [&out](std::uint64_t value, int width) {
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
  };

  put(static_cast<std::uint64_t>(c.year), 4);
  out.push_back('-');
  put(c.month, 2);
  out.push_back('-');
  put(c.day, 2);
  out.push_back('T');
  put(static_cast<std::uint64_t>(rest / 3600), 2);
  out.push_back(':');
  put(static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.push_back(':');
  put(static_cast<std::uint64_t>(rest % 60), 2);
  if (t.nanos != 0) {
    out.push_back('.');
    // Picks the shortest of the three lengths that loses nothing: 120'000'000 gives ".120",
    // 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (t.nanos % 1'000'000 == 0) {
      put(t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      put(t.nanos / 1'000, 6);
    } else {
      put(t.nanos, 9);
    }
  }
  out.push_back('Z');
  return out;
}

}  // namespace lindevar::util
