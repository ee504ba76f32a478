// A point in time in UTC with nanoseconds, wide enough for every RFC 3339 year 0000-9999
// (std::chrono's nanosecond clock ends in 2262).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999

  auto operator<=>(const UtcTime&) const = default;
};

// The system's wall clock.
UtcTime utc_now();

UtcTime add_seconds(UtcTime t, std::int64_t seconds);

// Whole seconds from `from` to `to`, the fraction truncated toward zero (negative when `to` is
// earlier).
std::int64_t whole_seconds_between(UtcTime from, UtcTime to);

enum class UtcSuffix { kZ, kOffset };  // "Z" or "+00:00"

// YYYY-MM-DDTHH:MM:SS, then "." and 3, 6 or 9 digits (the fewest that are exact) when the
// nanoseconds are not zero, then the suffix.
std::string format_rfc3339(UtcTime t, UtcSuffix suffix);

// RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm"; "T", "t" or " " between
// date and time; any number of fraction digits, rounded down to nanoseconds). None when the
// text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace zarvo
