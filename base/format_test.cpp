/*
 * Checks the text forms in both directions, mostly with tables of inputs and expected results that
 * are walked in one loop. Refused inputs sit in the same tables as good ones, with an empty
 * optional or an error text as the expected result. Each failure message carries the input, since
 * all rows of a table share one line of code.
 */
#include "base/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Format, QuoteLikeGo) {
  struct {
    // The input is a std::string with an explicit length where needed, so that a NUL byte can be
    // part of it.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, DurationsLikeGo) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  // Below one second the text stays in one unit: 250000000 ns is split at six digits and the empty
  // fraction is dropped.
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(3723s), "1h2m3s");
  // Zero minutes and seconds are still written once there are hours.
  EXPECT_EQ(FormatDuration(2h), "2h0m0s");
  // The sign stands once, before the whole text; the parts come from the magnitude, 90 = 1 * 60 +
  // 30.
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
  EXPECT_EQ(ParseDuration("2h"), Duration(2h));
  EXPECT_EQ(ParseDuration("1h30m"), Duration(90min));
  EXPECT_EQ(ParseDuration("1.5s"), Duration(1500ms));
  EXPECT_EQ(ParseDuration("0"), Duration(0));
  // The blank becomes part of the unit, and " hours" is none of the known ones.
  EXPECT_FALSE(ParseDuration("2 hours"));
  EXPECT_FALSE(ParseDuration(""));
  // A number other than zero needs a unit.
  EXPECT_FALSE(ParseDuration("5"));
}

TEST(Format, ParseDurationLikeGo) {
  struct {
    const char* in;
    // An empty optional marks a text that must be refused, which keeps it distinct from a duration
    // of zero.
    std::optional<Duration> want;
  } cases[] = {
      {"1s500ms", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1.5s", -1500ms},
      {"+2m", 2min},
      {"-0", 0s},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"1us2ns", 1002ns},
      {"1.000000001s", 1'000'000'001ns},
      {"0.1234567891s", 123'456'789ns},  // digits past nanoseconds are dropped
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {".s", std::nullopt},
      {"-", std::nullopt},
      {"1e3s", std::nullopt},
      {"1 s", std::nullopt},
      {"1S", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
  // Decimal fractions are exact, not one nanosecond short.
  for (int ms = 0; ms <= 3000; ++ms) {
    // Three padded digits keep the value right: 5 ms must read "0.005s", not "0.5s".
    std::string in = fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
    EXPECT_EQ(ParseDuration(in), Duration(std::chrono::milliseconds(ms))) << in;
  }
}

TEST(Format, TimesRoundTrip) {
  auto t = ParseRFC3339("2026-12-16T09:50:18.120000000+01:00");
  ASSERT_TRUE(t);
  // The hour of offset is taken off, 09:50 becoming 08:50, and the seven trailing zeros of the
  // fraction go.
  EXPECT_EQ(FormatUTCNano(*t), "2026-12-16T08:50:18.12Z");
  EXPECT_EQ(FormatUTCNano(*ParseRFC3339("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05Z");
  // The leading zeros of the fraction must survive, or one nanosecond would read as a tenth of a
  // second.
  EXPECT_EQ(FormatUTCNano(WallTime{} + std::chrono::nanoseconds(1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-16 09:50:18Z"));
  // Month 13 passes the digit checks and is caught by the calendar check.
  EXPECT_FALSE(ParseRFC3339("2026-13-16T09:50:18Z"));
}

TEST(Format, StampsKeepTheZeroTime) {
  // An empty stamp holds no time to convert, so the fixed text is written.
  EXPECT_EQ(FormatStamp(Stamp(), Zone::UTC), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatStamp(WallTime{} + 1500ms, Zone::UTC), "1970-01-01T00:00:01.5Z");
  struct {
    const char* in;
    Stamp want;
    const char* err;  // empty: read
  } cases[] = {
      {"0001-01-01T00:00:00Z", Stamp(), ""},
      {"0001-01-01T01:00:00+01:00", Stamp(), ""},  // the zero time at another offset
      {"0001-01-01T00:00:00.1Z", std::nullopt, R"("0001-01-01T00:00:00.1Z" lies outside the years this program keeps)"},
      {"1970-01-01T00:00:01.5Z", WallTime{} + 1500ms, ""},
      {"3000-01-01T00:00:00Z", std::nullopt, R"("3000-01-01T00:00:00Z" lies outside the years this program keeps)"},
      {"yesterday", std::nullopt, R"("yesterday" is no RFC 3339 time)"},
  };
  for (const auto& c : cases) {
    auto got = ParseStamp(c.in);
    if (*c.err) {
      // ASSERT leaves the test on failure, so the error is read only from a result that has one;
      // the other branch guards the value in the same way.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Format, RFC3339IsReadStrictly) {
  struct {
    const char* in;
    std::optional<TimeParts> want;
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", TimeParts{1, 500'000'000}},
      {"1970-01-01t01:00:00+01:00", TimeParts{0, 0}},
      {"1970-01-01T00:00:00.1234567891z", TimeParts{0, 123'456'789}},  // digits past nanoseconds count for nothing
      {"0001-01-01T00:00:00Z", TimeParts{-62135596800, 0}},            // far outside WallTime, still read
      {"1970-01-01T00:00:60Z", std::nullopt},                          // no leap second
      {"1970-01-01T00:00:00+24:00", std::nullopt},
      {"1970-01-01T00:00:00+01:60", std::nullopt},
      {"1970-01-01T00:00:00+1a:00", std::nullopt},
      {" 970-01-01T00:00:00Z", std::nullopt},
      {"+970-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00:00Zx", std::nullopt},
      {"1970-02-30T00:00:00Z", std::nullopt},
  };
  // Compares both fields of TimeParts, so a wrong fraction fails even where the seconds agree.
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339Parts(c.in), c.want) << c.in;
  // The same text is read by ParseRFC3339Parts above; it is the narrowing to WallTime that refuses
  // it.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z")) << "outside the years a WallTime holds";
  EXPECT_FALSE(ParseRFC3339("3000-01-01T00:00:00Z"));
  // The last second of the last full year that fits; the limit itself falls within 2262.
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z"));
}

}  // namespace
}  // namespace base
