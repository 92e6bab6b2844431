/*
 * Runs tables of inputs through splitting, parsing, break times, tag removal and spacing, each
 * without shared state. Parsed blocks are compared as whole token lists, so order, grouping and
 * pauses are checked together. Rows where parsing must fail hold no list at all, which differs
 * from the empty list of an empty block.
 */
#include "plugins/feishu/spoken_block.h"

#include <gtest/gtest.h>

#include <optional>

#include "plugins/feishu/internal/spoken_block.h"

namespace feishu {

// A token as a failed expectation shows it.
void PrintTo(const Token& t, std::ostream* os) {
  // The names follow the order of Token::Kind, whose value is the index. GoogleTest finds this
  // printer by argument-dependent lookup, so it must stay in Token's namespace and outside the
  // unnamed one.
  static constexpr const char* kKinds[] = {"start", "end", "pause", "words"};
  *os << kKinds[static_cast<int>(t.kind)] << "(" << t.words << t.pause.count() / 1'000'000 << "ms)";
}

namespace {

using namespace std::chrono_literals;

Token Said(std::string w) { return Token{Token::Kind::Words, std::move(w), {}}; }
Token Gap(base::Duration d) { return Token{Token::Kind::Pause, {}, d}; }
const Token kS{Token::Kind::Start, {}, {}};
const Token kE{Token::Kind::End, {}, {}};

// A block counts when only white space follows its closing tag, or when it is never closed and no
// backtick comes after the opening one. With two opening tags the last decides, so
// "<spoken>一<spoken>二</spoken>" leaves "<spoken>一" on the card.
TEST(SpokenBlock, SplitFindsTheLastWellPlacedBlock) {
  struct {
    std::string_view in;
    std::string card, block;
    bool found;
  } cases[] = {
      {"没有块。", "没有块。", "", false},
      {"前文 \t\n\n<spoken><s>嗨。</s></spoken>\n ", "前文", "<s>嗨。</s>", true},
      {"前文\r\n<spoken>x</spoken>", "前文\r", "x", true},  // a carriage return stays
      {"<spoken>x</spoken> 然后", "<spoken>x</spoken> 然后", "", false},
      {"前<spoken>跑到结尾", "前", "跑到结尾", true},
      {"写法是 `<spoken>` 加文字", "写法是 `<spoken>` 加文字", "", false},
      {"<spoken>一</spoken>中<spoken>二</spoken>", "<spoken>一</spoken>中", "二", true},
      {"<spoken>一<spoken>二</spoken>", "<spoken>一", "二", true},
      {"<spoken></spoken>", "", "", true},
  };
  for (const auto& c : cases) {
    Split s = splitSpoken(c.in);
    EXPECT_EQ(s.Card, c.card) << c.in;
    EXPECT_EQ(s.Block, c.block) << c.in;
    EXPECT_EQ(s.Found, c.found) << c.in;
  }
}

TEST(SpokenBlock, ParsesTheMarkup) {
  struct {
    std::string_view in;
    std::optional<std::vector<Token>> want;  // nothing: not well formed
  } cases[] = {
      {"你好。", {{Said("你好。")}}},
      {"", {{}}},
      {"<s>一。</s><p>二</p>", {{kS, Said("一。"), kE, Gap(300ms), Said("二")}}},
      {"<s>一<p>二</p></s>", {{kS, Said("一"), Said("二"), kE}}},  // a p inside a group adds nothing
      {"<s><s>x</s>y</s>", {{kS, Said("x"), Said("y"), kE}}},    // nested groups are one
      {"<x:s>a</x:s><S>b</S>", {{kS, Said("a"), kE, Said("b")}}},  // prefixes ignored, case kept
      {"<s>a<break/>b</s>", {{kS, Said("a"), Gap(300ms), Said("b"), kE}}},
      // Character data is gathered across entities and lines before it is spaced.
      {"a &amp; b\n  c&#x20;d", {{Said("a & b c d")}}},
      {"中文 English  混合", {{Said("中文English混合")}}},
      {"<emphasis>重点</emphasis><!-- 注 --><?x y?>完", {{Said("重点"), Said("完")}}},
      {"<![CDATA[a<b]]>", {{Said("a<b")}}},
      {"<s> \n </s>", {{kS, kE}}},
      {"a & b", std::nullopt},
      {"<s>没关", std::nullopt},
      {"<s>a</p>", std::nullopt},
      {"&nbsp;", std::nullopt},
      {"<break time=1s/>", std::nullopt},
      {"</spoken><spoken>", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSpoken(c.in);
    // Stops the test on a mismatch, so the expected list is not dereferenced when there is none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

// Expected values lie between 100 ms and 2 s; 300 ms stands where no time could be read. Attribute
// names keep their case, so "Time" is passed over.
TEST(SpokenBlock, BreakTimes) {
  struct {
    Attributes attrs;
    base::Duration want;
  } cases[] = {
      {{{"time", "5s"}}, 2s},
      {{{"time", "50ms"}}, 100ms},
      {{{"time", "0"}}, 100ms},
      {{{"time", "-1s"}}, 100ms},
      {{{"time", "1\xC2\xB5s"}}, 100ms},
      {{{"time", "500"}}, 300ms},
      {{}, 300ms},
      {{{"strength", "strong"}}, 300ms},
      {{{"time", " 1.5s\n"}}, 1500ms},
      {{{"time", "1s250ms"}}, 1250ms},
      {{{"time", "+0.126s"}}, 126ms},
      {{{"time", "long"}, {"x:time", "700ms"}}, 700ms},  // an unreadable time gives way to the next
      {{{"Time", "700ms"}}, 300ms},
  };
  for (const auto& c : cases) EXPECT_EQ(pauseOf(c.attrs), c.want) << (c.attrs.empty() ? "" : c.attrs[0].second);
}

// Brackets become blanks whether typed or decoded: "1 &lt; 2 > 0" first turns into "1 < 2 > 0" and
// ends as "1 2 0". The blank left by a tag vanishes again beside a wide character, as in "你<b>好".
TEST(SpokenBlock, Untagged) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"<s>a</s>b", "a b"},
      {"a <s b", "a b"},
      {"x </s", "x"},
      {"<!doc 文", "文"},
      {"a &amp;lt; b", "a &lt; b"},  // decoded once only
      {"Tom &amp; &quot;J&quot; &apos;x&apos;", "Tom & \"J\" 'x'"},
      {"1 &lt; 2 > 0", "1 2 0"},
      {"< 3", "3"},
      {"你<b>好", "你好"},
  };
  for (const auto& c : cases) EXPECT_EQ(untagged(c.in), c.want) << c.in;
}

// The limit for a wide character is U+00FF: "ü" keeps its blank, while "Ā" at U+0100 loses it,
// although both are Latin letters.
TEST(SpokenBlock, Spacing) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"  a \n b  ", "a b"},
      {"你 好", "你好"},
      {"用 Go 写", "用Go写"},
      {"a\u3000b", "a b"},          // an ideographic space is white space, not wide
      {"\u00e9 \u00fc", "\u00e9 \u00fc"},  // up to U+00FF keeps its blank
      {"\u0100 b", "\u0100b"},
  };
  for (const auto& c : cases) EXPECT_EQ(spaced(c.in), c.want) << c.in;
  EXPECT_TRUE(wide(U'一'));
  EXPECT_FALSE(wide(U'\u00ff'));
  EXPECT_FALSE(wide(U'\u3000'));
}

}  // namespace
}  // namespace feishu
