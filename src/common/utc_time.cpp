/*
 * Converts between UtcTime (seconds since 1970 plus nanoseconds) and RFC 3339 text using integer
 * calendar arithmetic alone, with no time-zone data or C date routines. days_from_civil and
 * civil_from_days map dates to day counts and back. format_rfc3339 splits the seconds with floor
 * division before printing them, and parse_rfc3339 reads the text with Cursor, checks each field,
 * applies the offset and rejects instants outside the years 0000 to 9999.
 */
#include "common/utc_time.h"

#include <time.h>

#include <cstdio>

namespace zarvo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (era-based, exact for any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends the year and January and February belong to
  // the previous year. With eras of 400 years (146097 days), 1970-01-01 comes out as 0.
  y -= m <= 2 ? 1 : 0;
  // Floors the era for negative years too: January of year 0 gives y = -1 and era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year counts from March 1 as 0, so February 1 is (153*11+2)/5 = 337.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  // The inverse shifts to a March-based day count, floors the era, derives the year of the era
  // with the leap corrections, then the March-based month mp (0 is March). Months 11 and 12 of
  // that count become January and February of the next year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12. The parser's range check on the month runs before this call.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Floor division that also holds for negative seconds (times before 1970).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero. The correction makes floor_div(-1, 86400) equal -1, so one
  // second before 1970 falls on 1969-12-31 at 23:59:59.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The first and last representable instants: years 0000 to 9999, the range of the text form.
const std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
// January 1 of year 10000 minus one second is 9999-12-31T23:59:59.
const std::int64_t kMaxSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `n` ASCII digits.
  bool digits(std::size_t n, unsigned& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Returns '\0' at the end, which matches no separator or zone, so a truncated text fails.
  char next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

UtcTime utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

UtcTime add_seconds(UtcTime t, std::int64_t seconds) {
  t.seconds += seconds;
  return t;
}

std::int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  std::int64_t s = to.seconds - from.seconds;
  const std::int64_t n =
      static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // Borrows a second when the nanoseconds run against the seconds: from 10.9 to 12.1, s is 2 and n
  // is -0.8 s, giving 1.
  if (s > 0 && n < 0) --s;
  if (s < 0 && n > 0) ++s;
  return s;
}

std::string format_rfc3339(UtcTime t, UtcSuffix suffix) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // rem stays in 0..86399 before 1970 too, because days is floored: second -1 gives days -1 and
  // rem 86399.
  const std::int64_t rem = t.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day,
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // The shortest exact width is chosen: 500'000'000 prints .500 and 1'500'000 prints .001500.
  const std::uint32_t nanos = t.nanos % kNanosPerSecond;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  unsigned year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
      !c.digits(2, day))
    return std::nullopt;
  const char sep = c.next();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
      !c.digits(2, second))
    return std::nullopt;
  // The day is checked against the month's length, leap years included, so 2023-02-29 is refused
  // while 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Second 60 is a leap second; without leap-second tables it counts as the next second.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    if (!c.at_digit()) return std::nullopt;
    // The first fraction digit is worth 100'000'000 ns, so ".25" gives 250'000'000. After nine
    // digits the scale is 0.
    std::uint32_t scale = 100'000'000;
    while (c.at_digit()) {
      unsigned d;
      c.digits(1, d);
      nanos += d * scale;  // digits past the ninth add nothing: rounded down
      scale /= 10;
    }
  }

  std::int64_t offset = 0;
  const char zone = c.next();
  if (zone == '+' || zone == '-') {
    unsigned oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted: 10:00+02:00 is 08:00Z.
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (zone == '-') offset = -offset;
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                             static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
  const std::int64_t seconds = local - offset;
  // An offset can move the instant out of the years that the text form can write back.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return UtcTime{seconds, nanos};
}

}  // namespace zarvo
