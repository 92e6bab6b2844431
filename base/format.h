#pragma once
// Text forms shared by every package: Go-style quoting, durations with unit suffixes, RFC 3339 times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// Quote writes s in double quotes with escapes, as Go's %q does: \a \b \f \n \r \t \v \\ \",
// other unprintable characters as \xNN, \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);

// FormatDuration writes d as Go's Duration.String does ("1h2m3s", "1.5s", "250ms", "0s").
std::string FormatDuration(Duration d);
// ParseDuration reads Go's duration texts ("2h", "1h30m", "90s", "1.5h"); nothing for a bad one.
std::optional<Duration> ParseDuration(std::string_view s);

// FormatRFC3339 writes t in UTC or in local time with its offset ("Z" where the offset is zero), with
// no fraction of the second, always three digits of it, or as many digits as are not trailing zeros.
enum class Zone { UTC, Local };
enum class Fraction { None, Millis, Nanos };
std::string FormatRFC3339(WallTime t, Zone zone, Fraction fraction);
// Local time with milliseconds ("2026-12-16T09:50:18.123+01:00"): the log.
inline std::string FormatLocalMillis(WallTime t) { return FormatRFC3339(t, Zone::Local, Fraction::Millis); }
// UTC with nanoseconds, trailing zeros dropped ("2026-12-16T09:50:18.1Z"): stored times.
inline std::string FormatUTCNano(WallTime t) { return FormatRFC3339(t, Zone::UTC, Fraction::Nanos); }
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

// Stamp is a stored time. Empty is the zero time (1 January of year 1, 00:00:00 UTC), which the
// files write as kZeroTime and which WallTime, counting nanoseconds since 1970 in 64 bits, cannot
// hold; it stands for "not yet" and sorts before every real time.
using Stamp = std::optional<WallTime>;
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// FormatStamp writes a stamp in RFC 3339 with nanoseconds (trailing zeros dropped).
std::string FormatStamp(const Stamp& t, Zone zone);
// ParseStamp reads an RFC 3339 time, the zero time at any offset as the empty stamp. It fails with
// "<quoted text> is no RFC 3339 time" or "<quoted text> lies outside the years this program keeps".
Result<Stamp> ParseStamp(std::string_view s);

}  // namespace base
