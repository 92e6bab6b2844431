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

// IsSpace tells Unicode white space; TrimSpace removes it at both ends of s.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);

// ValidUTF8 tells whether s is well-formed UTF-8; FixUTF8 replaces each invalid byte by U+FFFD.
bool ValidUTF8(std::string_view s);
std::string FixUTF8(std::string_view s);
// DecodeRune reads one UTF-8 character at s[i]; invalid input gives U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* width);
void AppendRune(std::string& out, char32_t r);

}  // namespace base
