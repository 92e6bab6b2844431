#include "base/format.h"

#include "base/strings.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <charconv>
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
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  auto frac = [](std::uint64_t v, int digits) {  // v / 10^digits with trailing zeros dropped
    std::string whole = std::to_string(v / static_cast<std::uint64_t>(std::pow(10, digits)));
    std::string f = std::to_string(v % static_cast<std::uint64_t>(std::pow(10, digits)));
    f = std::string(digits - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? whole : whole + "." + f;
  };
  std::string out;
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
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return std::nullopt;
    long double v = std::strtold(num.c_str(), nullptr);
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += v * scale;
  }
  if (total > 9.2233720368547758e18L) return std::nullopt;
  auto n = static_cast<std::int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// brokenDown splits t into its calendar fields (local or UTC) and the nanoseconds past the second.
std::tm brokenDown(WallTime t, bool local, std::int64_t* nanos) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  *nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (local)
    localtime_r(&tt, &tm);
  else
    gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string FormatLocalMillis(WallTime t) {
  std::int64_t ns;
  std::tm tm = brokenDown(t, true, &ns);
  std::string out = dateTime(tm) + fmt::format(".{:03}", ns / 1'000'000);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string FormatUTCNano(WallTime t) {
  std::int64_t ns;
  std::tm tm = brokenDown(t, false, &ns);
  std::string out = dateTime(tm);
  if (ns) {
    std::string f = fmt::format("{:09}", ns);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  std::string head(s.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = std::atoi(std::string(s.substr(i + 1, 2)).c_str());
    int om = std::atoi(std::string(s.substr(i + 4, 2)).c_str());
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(off);
  return WallTime(duration_cast<WallTime::duration>(tp.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace base
