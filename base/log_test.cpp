/*
 * Checks the exact text of a log line and how values in it are quoted, how a time is printed, and
 * how an error is shortened to one line. A fake clock supplies the time where a whole line is
 * compared.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "base/format.h"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Log, OneLineOfKeyValues) {
  FakeClock clock;
  std::string got;
  Logger log(clock, [&](std::string_view l) { got += l; });
  log.Warn("the long connection ended", {{"error", Error::New("feishu: read: EOF")}, {"n", 3}, {"ok", true}});
  // The expected time is read from the same fake clock after the call, so the two agree only while
  // that clock stands still.
  std::string time = FormatLocalMillis(clock.Now());
  EXPECT_EQ(got, "time=" + time + " level=WARN msg=\"the long connection ended\" error=\"feishu: read: EOF\" n=3 ok=true\n");
}

TEST(Log, QuotesOnlyWhatNeedsIt) {
  auto t = WallTime{};
  struct {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},  {"", "\"\""},           {"a b", "\"a b\""},        {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},       {"line\nbreak", "\"line\\nbreak\""},
      {"中文", "中文"},    {"\xe3\x80\x80", "\"\\u3000\""}, {"2h0m0s", "2h0m0s"},
  };
  for (auto& c : cases) {
    std::string line = Logger::Line(t, "INFO", "m", {{"v", c.value}});
    // Skips past " v=" and compares all that follows, so the closing line feed is part of the
    // check.
    EXPECT_EQ(line.substr(line.find(" v=") + 3), c.want + "\n") << c.value;
  }
  EXPECT_NE(Logger::Line(t, "INFO", "m", {{"d", Duration(90s)}}).find("d=1m30s"), std::string::npos);
}

TEST(Log, TimeHasMillisAndOffset) {
  std::string s = FormatLocalMillis(WallTime{} + 1234ms);
  // Date and time to the second take 19 characters, so the fraction starts at index 19.
  EXPECT_EQ(s.substr(19, 4), ".234");
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 3] == ':');
}

// An error as a log record gives it: on one line, within its characters, whatever the text.
TEST(Said, OneLineCutToCharacters) {
  struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"client: dial\nunix /tmp/x: refused\n", kSaidInLog, "client: dial unix /tmp/x: refused"},
      {"你好世界", 3, "你好世…"},
      {std::string(kSaidInLog, 'x') + "yz", kSaidInLog, std::string(kSaidInLog, 'x') + "…"},
  };
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: 3 keeps nine
  // bytes of the Chinese text.
  for (const auto& c : cases) EXPECT_EQ(said(Error::New(c.text), c.n), c.want) << c.text;
  EXPECT_EQ(said(Error()), "");
}

}  // namespace
}  // namespace base
