#pragma once
// Text forms shared by every package: Go-style quoting, durations with unit suffixes, RFC 3339 times.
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
// ParseRFC3339 reads a time with an optional fraction and a "Z" or "+hh:mm" offset.
std::optional<WallTime> ParseRFC3339(std::string_view s);

}  // namespace base
