/*
 * Tests the UTC time helpers that turn a seconds-and-nanoseconds pair into RFC 3339 text, parse
 * such text back, and do arithmetic on the pair. Formatting and parsing are checked as a round
 * trip across years 0 to 9999. Parsing is also checked against offsets, separators, fractions and
 * leap seconds, and against a list of texts it must refuse. The arithmetic cases fix how
 * differences below a second are truncated.
 */
#include "common/utc_time.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// 2024-03-09T23:30:00Z
constexpr std::int64_t kBase = 1710027000;

// A zero fraction is left out, and any other fraction shows 3, 6 or 9 digits, the fewest that hold
// it exactly: 120'000'000 gives ".120", 123'456'000 gives ".123456" and 1'500 needs all nine.
TEST(UtcTimeFormat, FractionUsesFewestExactDigitGroups) {
  struct Case {
    std::uint32_t nanos;
    const char* z;
  };
  const Case cases[] = {
      {0, "2024-03-09T23:30:00Z"},
      {120'000'000, "2024-03-09T23:30:00.120Z"},
      {123'456'000, "2024-03-09T23:30:00.123456Z"},
      {1'500, "2024-03-09T23:30:00.000001500Z"},
      {999'999'999, "2024-03-09T23:30:00.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339({kBase, c.nanos}, UtcSuffix::kZ), c.z) << c.nanos;
  }
  EXPECT_EQ(format_rfc3339({kBase, 120'000'000}, UtcSuffix::kOffset),
            "2024-03-09T23:30:00.120+00:00");
}

// Each text must also parse back to the same seconds, so formatting and parsing agree at both ends
// of the range and around the leap-year rules.
TEST(UtcTimeFormat, CivilDatesAcrossTheWholeRange) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-2203891200, "1900-03-01T00:00:00Z"},  // 1900 is no leap year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339({c.seconds, 0}, UtcSuffix::kZ), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), (UtcTime{c.seconds, 0})) << c.text;
  }
}

// An offset is subtracted to reach UTC, so 01:30+02:00 on the 10th is 23:30Z on the 9th. Digits
// past the ninth are dropped, not rounded. Second 60 counts as the start of the next minute.
TEST(UtcTimeParse, AcceptsEveryOffsetAndSeparator) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  const Case cases[] = {
      {"2024-03-09T23:30:00Z", {kBase, 0}},
      {"2024-03-09t23:30:00z", {kBase, 0}},
      {"2024-03-09 23:30:00Z", {kBase, 0}},
      {"2024-03-10T01:30:00+02:00", {kBase, 0}},
      {"2024-03-09T18:00:00-05:30", {kBase, 0}},
      {"2024-03-09T23:30:00+00:00", {kBase, 0}},
      {"2024-03-09T23:30:00.5Z", {kBase, 500'000'000}},
      {"2024-03-09T23:30:00.1234567899999Z", {kBase, 123'456'789}},  // rounded down
      {"2024-03-09T23:29:60Z", {kBase, 0}},                          // leap second
      {"0000-01-01T00:59:59-00:00", {-62167219200 + 3599, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

// The range limits apply after the offset is taken off, so a time inside year 0 or year 9999 can
// still be refused.
TEST(UtcTimeParse, RejectsWhatIsNoDateTime) {
  const char* cases[] = {
      "",
      "2024-03-09",
      "2024-03-09T23:30:00",        // no offset
      "2024-03-09T23:30Z",          // no seconds
      "2024-3-09T23:30:00Z",        // one-digit month
      "2024-02-30T00:00:00Z",       // no such day
      "2023-02-29T00:00:00Z",       // no leap year
      "2024-13-01T00:00:00Z",       //
      "2024-03-09T24:00:00Z",       //
      "2024-03-09T23:60:00Z",       //
      "2024-03-09T23:30:61Z",       //
      "2024-03-09T23:30:00.Z",      // empty fraction
      "2024-03-09T23:30:00+0200",   // offset without colon
      "2024-03-09T23:30:00+24:00",  //
      "2024-03-09T23:30:00Z ",      // trailing text
      "2024-03-09X23:30:00Z",       //
      "0000-01-01T00:00:00+00:01",  // before year 0 in UTC
      "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
      "+2024-03-09T23:30:00Z",      //
  };
  for (const char* c : cases) EXPECT_FALSE(parse_rfc3339(c).has_value()) << c;
}

// The difference is exact and then truncated, so 100.9 to 160.1 is 59.2 seconds and gives 59,
// reversed -59, and 101.0 to 100.000000001 gives 0, not -1.
TEST(UtcTimeArithmetic, WholeSecondsTruncateTowardZero) {
  struct Case {
    UtcTime from, to;
    std::int64_t expected;
  };
  const Case cases[] = {
      {{100, 0}, {160, 0}, 60},
      {{100, 900'000'000}, {160, 100'000'000}, 59},
      {{160, 100'000'000}, {100, 900'000'000}, -59},
      {{100, 500}, {100, 900}, 0},
      {{101, 0}, {100, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_seconds_between(c.from, c.to), c.expected);
  // Only the seconds move, and the nanoseconds stay 7 even when the result is negative: 100 - 3600
  // = -3500.
  EXPECT_EQ(add_seconds({100, 7}, -3600), (UtcTime{-3500, 7}));
}

}  // namespace
}  // namespace zarvo
