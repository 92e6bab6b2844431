/*
 * Converts strings, durations and times to and from text, keeping no state between calls. The
 * readers return an empty optional, or for ParseStamp an error, when the text does not fit the
 * form. Times are read in two stages: ParseRFC3339Parts yields seconds and nanoseconds for years 0
 * to 9999, then ToWallTime narrows them to what 64 bits of nanoseconds hold. ParseStamp steps in
 * between the two to catch the zero time, which the second stage would refuse. FormatStamp
 * likewise deals with the empty stamp before it hands over to FormatRFC3339.
 */
#include "base/format.h"

#include "base/strings.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

bool isPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it is.
    if (r == 0xFFFD && w == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += w;
      continue;
    }
    i += w;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(r)) {
      AppendRune(out, r);
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  using namespace std::chrono;
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating after the cast to unsigned is defined for INT64_MIN too, whose magnitude 2^63 does
  // not fit in int64.
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  auto frac = [](std::uint64_t v, int digits) {  // v / 10^digits with trailing zeros dropped
    std::string whole = std::to_string(v / static_cast<std::uint64_t>(std::pow(10, digits)));
    std::string f = std::to_string(v % static_cast<std::uint64_t>(std::pow(10, digits)));
    // The remainder lost its leading zeros in to_string and gets them back before trailing ones
    // go: frac(1050, 3) has the remainder "50", padded to "050", and gives "1.05".
    f = std::string(digits - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? whole : whole + "." + f;
  };
  std::string out;
  // Below one second a single unit carries the whole value, so 1500 ns becomes 1.5 of the micro
  // unit. From one second on, hours and minutes are split off and only the seconds have a
  // fraction.
  if (u < 1'000'000'000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000)
      out = frac(u, 3) + "\xC2\xB5s";
    else
      out = frac(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL, nanos = u % 1'000'000'000ULL;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and nanoseconds are joined again so that frac can split them at nine digits: 1 s and
    // 500000000 ns give "1.5".
    std::string sec = frac(s * 1'000'000'000ULL + nanos, 9) + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

std::optional<Duration> ParseDuration(std::string_view s) {
  // Whole numbers and fractions are counted in integers, as Go does, so "0.126s" is 126 ms exactly
  // and not one nanosecond short of it.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may go without a unit. The sign is already gone, so "-0" and "+0"
  // pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // This test comes before the multiplication so that v cannot wrap: at most kLimit / 10 times
      // ten plus nine still fits in 64 unsigned bits. 2^63 itself is let through, as a negative
      // duration can reach it.
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      // The loop keeps walking after an overflow so that the surplus digits are still removed and
      // the unit is found behind them. f and scale stop together, which keeps f / scale equal to
      // the fraction read so far.
      for (i = 0; i < s.size() && digit(s[i]); ++i) {
        // Digits past what 63 bits hold count for nothing.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits may be absent on one side of the point, as in ".5s" or "5.s", but not on both.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or point, blanks included, so "1 s" has the unit " s" and
    // is refused.
    std::size_t j = 0;
    while (j < s.size() && !digit(s[j]) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    std::uint64_t scaleNs;
    if (unit == "ns") scaleNs = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scaleNs = 1'000;
    else if (unit == "ms") scaleNs = 1'000'000;
    else if (unit == "s") scaleNs = 1'000'000'000;
    else if (unit == "m") scaleNs = 60'000'000'000;
    else if (unit == "h") scaleNs = 3'600'000'000'000;
    else return std::nullopt;
    // Dividing the limit avoids an overflow in the product: for hours the quotient is 2562047, so
    // "2562048h" fails here.
    if (v > kLimit / scaleNs) return std::nullopt;
    v *= scaleNs;
    if (f > 0) {
      // At most 3.6e12 (an hour's nanoseconds): a double holds it to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(scaleNs) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // The negation is unsigned, so a total of 2^63 turns into INT64_MIN. The positive side ends one
  // lower, hence the separate check below.
  if (neg) return Duration(static_cast<std::int64_t>(-total));
  if (total > kLimit - 1) return std::nullopt;
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatRFC3339(WallTime t, Zone zone, Fraction fraction) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, rounds down before 1970 too, so ns is never negative: one
  // nanosecond before the epoch is second -1 with ns 999999999.
  auto secs = floor<seconds>(t);
  std::int64_t ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (zone == Zone::Local)
    localtime_r(&tt, &tm);
  else
    gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction == Fraction::Millis) {
    // The division cuts and does not round, so 999999999 ns is written as .999 and never carries
    // into the seconds.
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (fraction == Fraction::Nanos && ns) {
    std::string f = fmt::format("{:09}", ns);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first because / and % would carry it into both parts: -12600 is written
  // as -03:30.
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::optional<TimeParts> ParseRFC3339Parts(std::string_view s) {
  // digits reads exactly n decimal digits at s[at].
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // Nineteen fixed characters and at least one for the zone make 20. The length is tested first,
  // as the fixed positions are indexed directly after it.
  if (s.size() < 20 || !digits(0, 4, Y) || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" leaves nanos at 5, and eight more zeros make
    // 500000000.
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Anything left after the zone fails here, as do dates that have the right digits but do not
  // exist, such as 30 February.
  if (i != s.size() || !ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // The fields are local to the written offset, so subtracting it gives UTC: 01:00:00+01:00 is
  // 3600 - 3600 = 0 seconds into the day.
  return TimeParts{sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + m * 60 + sec - offset,
                   static_cast<std::int32_t>(nanos)};
}

std::optional<WallTime> ToWallTime(const TimeParts& t) {
  // WallTime counts nanoseconds in 64 bits: from 1677 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (t.seconds > kLimit || t.seconds < -kLimit) return std::nullopt;
  auto since = std::chrono::nanoseconds(t.seconds * 1'000'000'000 + t.nanos);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  auto parts = ParseRFC3339Parts(s);
  if (!parts) return std::nullopt;
  return ToWallTime(*parts);
}

std::string FormatStamp(const Stamp& t, Zone zone) {
  return t ? FormatRFC3339(*t, zone, Fraction::Nanos) : std::string(kZeroTime);
}

Result<Stamp> ParseStamp(std::string_view s) {
  constexpr TimeParts kZero{-62135596800, 0};  // kZeroTime
  auto parts = ParseRFC3339Parts(s);
  if (!parts) return Fail(Error::Format("{} is no RFC 3339 time", Quote(s)));
  // Compared after the offset is applied, so the zero time matches at any offset. The nanoseconds
  // must be zero as well.
  if (*parts == kZero) return Stamp();
  auto t = ToWallTime(*parts);
  if (!t) return Fail(Error::Format("{} lies outside the years this program keeps", Quote(s)));
  return Stamp(*t);
}

}  // namespace base
