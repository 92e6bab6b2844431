#include "plugins/feishu/voice/tts.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

TEST(Billing, Billable) {
  struct {
    std::string_view text;
    int want;
  } cases[] = {
      {"", 0},
      {"ab，中", 6},            // the full-width comma counts 2
      {"ひらカタ한글", 12},
      {"ー", 1},                // the prolonged sound mark is of no script
      {"ｰ", 2},                 // its half-width form lies in the full-width block
      {"。　「", 6},            // CJK symbols and punctuation
      {"a b\n1.", 6},
      {"é😀", 2},
      {"\xff\xfe", 2},          // each invalid byte is one character
      {"中\xe4\xb8", 4},        // so is each byte of a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Billable(c.text), c.want) << c.text;
}

TEST(Billing, Plain) {
  EXPECT_EQ(Plain("<speak>你好</speak>"), "你好");
  EXPECT_EQ(Billable(Plain("<speak>你好</speak>")), 4);
  EXPECT_EQ(Plain("a<b"), "a<b");
  EXPECT_EQ(Plain("a<b>c<d"), "ac<d");
  EXPECT_EQ(Plain("<<x>>"), ">");
  EXPECT_EQ(Plain("1 > 0"), "1 > 0");
}

}  // namespace
}  // namespace voice
