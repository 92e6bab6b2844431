#pragma once
// Text forms shared by every package: Go-style quoting, durations with unit suffixes, RFC 3339 times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

// Quote writes s in double quotes with escapes, as Go's %q does: \a \b \f \n \r \t \v \\ \",
// other unprintable characters as \xNN, \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);

// FormatDuration writes d as Go's Duration.String does ("1h2m3s", "1.5s", "250ms", "0s").
std::string FormatDuration(Duration d);
// ParseDuration reads Go's duration texts ("2h", "1h30m", "90s", "1.5h"); nothing for a bad one.
std::optional<Duration> ParseDuration(std::string_view s);

// RFC 3339 in local time with milliseconds ("2026-12-16T09:50:18.123+01:00", "Z" for UTC): the log.
std::string FormatLocalMillis(WallTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped ("2026-12-16T09:50:18.1Z"): stored times.
std::string FormatUTCNano(WallTime t);
// A time as RFC 3339 writes it, wide enough for every year from 0 to 9999: seconds since 1970 in
// UTC and the nanoseconds past them.
struct TimeParts {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const TimeParts&, const TimeParts&) = default;
};
// ParseRFC3339Parts reads "2006-01-02T15:04:05" with an optional fraction and a "Z" or "+hh:mm"
// offset, strictly: digits where digits go, no leap second, an offset below 24 hours.
std::optional<TimeParts> ParseRFC3339Parts(std::string_view s);
// ToWallTime gives the time, or nothing outside the years WallTime holds (1678 to 2261).
std::optional<WallTime> ToWallTime(const TimeParts& t);
// ParseRFC3339 is ParseRFC3339Parts as a WallTime.
std::optional<WallTime> ParseRFC3339(std::string_view s);

}  // namespace base
