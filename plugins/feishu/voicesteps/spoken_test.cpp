/*
 * Tests the reading steps one by one and then together. The short-reply rule, the SSML writer, the
 * splitting, the estimates and the cut are called directly; spokenOf, plainOf and saysOf then run
 * on whole texts, through parser, cut and writer. The expected cuts rest on 0.24 s a character,
 * the 120 s limit and the length of the tail, so changing the rate or a tail sentence changes the
 * numbers 491, 489 and 24 below.
 */
#include "plugins/feishu/voicesteps/spoken.h"

#include <gtest/gtest.h>

#include <optional>

#include "plugins/feishu/voicesteps/internal/spoken.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A sentence of n characters: n-1 Han characters and a full stop. Each character takes 0.24 s.
std::string sentence(int n) { return rep("说", n - 1) + "。"; }

Token W(std::string w) { return Token{Token::Kind::Words, std::move(w), {}}; }
Token P(base::Duration d) { return Token{Token::Kind::Pause, {}, d}; }
const Token S{Token::Kind::Start, {}, {}};
const Token E{Token::Kind::End, {}, {}};

// The group that within puts after a cut reading; a reading that fits does not get it.
std::vector<Token> tailGroup(std::string_view tail = kTail) { return {S, W(std::string(tail)), E}; }

std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps failure messages short: the first 12 bytes of the words, which are four Han characters,
// and the count that tells long runs apart.
std::string describe(const std::vector<Token>& ts) {
  std::string out;
  for (const auto& t : ts) {
    switch (t.kind) {
      case Token::Kind::Start: out += "[s "; break;
      case Token::Kind::End: out += "s] "; break;
      case Token::Kind::Pause: out += fmt::format("({}ms) ", t.pause.count() / 1'000'000); break;
      case Token::Kind::Words: out += fmt::format("{}#{} ", t.words.substr(0, 12), said(t.words)); break;
    }
  }
  return out;
}

// The limit counts characters, not bytes, after trimming, so 80 between blanks still pass and 81
// do not. The markers #, - and * matter just at the start of a line: "2 * 3 = 6" is read, an item
// on the second line is not.
TEST(Spoken, ShortReplies) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"好的，明天见。", true},
      {"  \n好的\t", true},
      {"", false},
      {" \n ", false},
      {rep("字", 80), true},
      {" " + rep("字", 80) + " ", true},
      {rep("字", 81), false},
      {"a|b", false},
      {"用 `ls`", false},
      {"a<b", false},
      {"# 标题", false},
      {"第一行\n- 项", false},
      {"第一行\n* 项", false},
      {"2 * 3 = 6", true},
      {"a-b#c", true},
      {"见 docs/a", false},
      {"C:\\temp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(short_(c.in), c.want) << c.in;
}

// Markup is parsed and written anew, so a quote entity comes back as a numeric one and the
// paragraph after a sentence turns into a 300 ms break.
TEST(Spoken, SsmlGolden) {
  struct {
    std::string_view block, want;
  } cases[] = {
      {"<s>你好，世界。</s><p>第二段。<break time=\"1s\"/>完。</p>",
       R"(<speak><s>你好，世界。</s><break time="300ms"/>第二段。<break time="1000ms"/>完。</speak>)"},
      {"Tom &amp; &quot;Jerry&quot; &lt;3 it&apos;s", "<speak>Tom &amp; &#34;Jerry&#34; &lt;3 it&#39;s</speak>"},
      {"<break time=\"1.2345s\"/>好", R"(<speak><break time="1234ms"/>好</speak>)"},
  };
  for (const auto& c : cases) {
    auto u = spokenOf(c.block, kTail);
    EXPECT_EQ(u.Text, c.want) << c.block;
    EXPECT_TRUE(u.SSML) << c.block;
    EXPECT_TRUE(u.Voice.empty() && u.Lang.empty());
  }
  // What the writer escapes, whatever the words hold.
  EXPECT_EQ(ssml({W("a\tb\nc\rd\x01" "e\xff" "f\xEF\xBF\xBE")}),
            "<speak>a&#x9;b&#xA;c&#xD;d\xEF\xBF\xBD" "e\xEF\xBF\xBD" "f\xEF\xBF\xBD</speak>");
  EXPECT_EQ(ssml({}), "<speak></speak>");
}

// An empty text is how spokenOf tells saysOf to look elsewhere, so blocks of blanks or breaks must
// give one, not an empty SSML shell.
TEST(Spoken, BlocksThatSayNothingOrDoNotParse) {
  for (std::string_view block : {"", "  \n ", "<break time=\"1s\"/><p/>", "<s> </s>"}) {
    auto u = spokenOf(block, kTail);
    EXPECT_TRUE(u.Text.empty()) << block;
    EXPECT_FALSE(u.SSML) << block;
  }
  // Even pauses well past the longest reading say nothing.
  EXPECT_TRUE(spokenOf(rep("<break time=\"2s\"/>", 70), kTail).Text.empty());

  // The bare ampersand and the unclosed second sentence are not well formed, so the tags are
  // dropped and the words read as plain text.
  auto u = spokenOf("<s>一 & 二</s><s>三", kTail);
  EXPECT_EQ(u.Text, "一&二三");
  EXPECT_FALSE(u.SSML);
}

// A closing mark ends its piece and the blanks after it open the next, so "a; b? " gives three
// pieces, the last one blank; ends looks past that blank to the question mark.
TEST(Spoken, SentencesAndEnds) {
  struct {
    std::string_view in;
    std::vector<std::string> want;
    bool ends;
  } cases[] = {
      {"", {}, false},
      {"a", {"a"}, false},
      {"一。二！三", {"一。", "二！", "三"}, false},
      {"？？", {"？", "？"}, true},
      {"a; b? ", {"a;", " b?", " "}, true},
      {"a.b", {"a.b"}, false},
      {"好；\n", {"好；", "\n"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentences(c.in), c.want) << c.in;
    EXPECT_EQ(ends(c.in), c.ends) << c.in;
  }
  EXPECT_EQ(said(" 一 b\u3000c\n"), 3);
}

TEST(Spoken, Lasts) {
  // Each words Token is truncated to whole nanoseconds on its own: 9 characters take 2.16 s less a
  // nanosecond, 13 take 3.12 s less one, 22 would take 5.28 s less one.
  EXPECT_EQ(lasts({S, W("一二三 四五六七八九"), E, P(300ms), W(rep("b", 13))}), 2'159'999'999ns + 300ms + 3'119'999'999ns);
  EXPECT_EQ(lasts({}), 0ns);
}

// kTail leaves 117.84 s for the reading. Sentences of 4.8 s fit 24 times, 115.2 s; the 25th would
// reach 120 s. With no cut point before the overflow, words are shortened, 600 characters to 491.
// A pause cannot be: after 490 characters, 117.6 s, the 2 s pause overflows, and the tail stands
// alone.
TEST(Spoken, WithinCapsTheReading) {
  const std::string s20 = sentence(20);  // 4.8 s
  const std::string none400 = rep("说", 400), none100 = rep("说", 100);
  struct {
    const char* name;
    std::vector<Token> in, want;
  } cases[] = {
      {"up to 120 s stays whole", {W(rep("说", 500))}, {W(rep("说", 500))}},
      {"groups: the last that fits", [&] {
         std::vector<Token> v;
         for (int i = 0; i < 26; ++i) v = v + std::vector<Token>{S, W(s20), E};
         return v;
       }(),
       [&] {
         std::vector<Token> v;
         for (int i = 0; i < 24; ++i) v = v + std::vector<Token>{S, W(s20), E};
         return v + tailGroup();
       }()},
      {"inside a group after a sentence end", {S, W(rep(s20, 30)), E},
       std::vector<Token>{S} + [&] {
         std::vector<Token> v;
         for (int i = 0; i < 24; ++i) v.push_back(W(s20));
         return v;
       }() + std::vector<Token>{E} + tailGroup()},
      {"a break outside a group is a cut point", {W(none400), P(2s), W(none100)}, std::vector<Token>{W(none400), P(2s)} + tailGroup()},
      {"inside a group a break is none", {S, W(none400), P(2s), W(none100), E},
       std::vector<Token>{S, W(none400), P(2s), W(rep("说", 82)), E} + tailGroup()},
      {"an overlong first sentence keeps what fits", {W(rep("说", 600))}, std::vector<Token>{W(rep("说", 491))} + tailGroup()},
      {"plain sentences outside groups", {W(rep(s20, 26))},
       [&] {
         std::vector<Token> v;
         for (int i = 0; i < 24; ++i) v.push_back(W(s20));
         return v + tailGroup();
       }()},
      {"a pause over the budget before any cut point", {S, W(rep("说", 490)), P(2s), W("完。"), E}, tailGroup()},
  };
  for (const auto& c : cases) {
    auto got = within(c.in, kTail);
    EXPECT_EQ(got, c.want) << c.name << ": " << describe(got);
    // This holds with the tail included, since its length was taken off the budget beforehand.
    EXPECT_LE(lasts(got), kLongestReading) << c.name;
  }
  // The tail's own length sets the budget.
  auto got = within({W(rep("说", 600))}, kTailVoiceOnly);
  // This tail has 11 characters, about 2.64 s, so 117.36 s remain, enough for 489 characters.
  EXPECT_EQ(got, std::vector<Token>{W(rep("说", 489))} + tailGroup(kTailVoiceOnly));
}

TEST(Spoken, CappedSsml) {
  const std::string s20 = sentence(20);
  std::string block, want = "<speak>";
  for (int i = 0; i < 26; ++i) block += "<s>" + s20 + "</s>";  // 124.8 s
  for (int i = 0; i < 24; ++i) want += "<s>" + s20 + "</s>";
  EXPECT_EQ(spokenOf(block, kTail).Text, want + "<s>其余细节在文字里。</s></speak>");

  // A cut inside a group right after a sentence end closes the group before the tail.
  auto u = spokenOf("<s>" + rep(s20, 30) + "</s>", kTailVoiceOnly);
  EXPECT_EQ(u.Text, "<speak><s>" + rep(s20, 24) + "</s><s>其余细节,回一句文字。</s></speak>");

  // Cut inside a first sentence too long for the budget.
  EXPECT_EQ(spokenOf("<s>" + rep("说", 600) + "</s>", kTail).Text,
            "<speak><s>" + rep("说", 491) + "</s><s>其余细节在文字里。</s></speak>");
}

// The tail joins the text without its group marks, and blanks at the ends are trimmed after the
// cut.
TEST(Spoken, PlainReading) {
  const std::string s20 = sentence(20);
  struct {
    std::string in, want;
  } cases[] = {
      {"  好的。 \n", "好的。"},
      {"", ""},
      {rep(s20, 26), rep(s20, 24) + "其余细节在文字里。"},
      {rep("说", 600), rep("说", 491) + "其余细节在文字里。"},
  };
  for (const auto& c : cases) {
    auto u = plainOf(c.in, kTail);
    EXPECT_EQ(u.Text, c.want) << c.in.substr(0, 30);
    EXPECT_FALSE(u.SSML);
  }
}

TEST(Spoken, WhatToSay) {
  // This is longer than the 80 characters of a short reply, so a row whose block says nothing gets
  // the notice and not the card.
  const std::string longCard = rep("很长的文字", 20);  // 100 characters
  // A block followed by more text leaves a "<" in the card, which rules out verbatim reading, so
  // the notice is said. Of two blocks the last is read, and one without its closing tag can still
  // be read. The mode matters just where a notice is said, as these readings are too short for a
  // tail.
  struct {
    std::string text;
    std::string plain, voiceOnly;  // what is said in each mode
    bool ssml;
  } cases[] = {
      {"好的，明天见。", "好的，明天见。", "好的，明天见。", false},
      {longCard + "\n<spoken><s>好了。</s></spoken>\n", "<speak><s>好了。</s></speak>", "<speak><s>好了。</s></speak>", true},
      {"<spoken>嗨</spoken> 还有", std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {longCard + "<spoken><s>嗨。</s>", "<speak><s>嗨。</s></speak>", "<speak><s>嗨。</s></speak>", true},
      {"例：<spoken>嗨`", std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {"<spoken>一</spoken>中<spoken>二</spoken>", "<speak>二</speak>", "<speak>二</speak>", true},
      // A block that says nothing gives way to the card text, else to the notice.
      {" 好的。\n<spoken><break time=\"1s\"/></spoken>", "好的。", "好的。", false},
      {longCard + "<spoken> </spoken>", std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {"<spoken></spoken>", std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {"", std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {longCard, std::string(kNotice), std::string(kNoticeVoiceOnly), false},
      {"好<spoken>a & b", "a & b", "a & b", false},  // not well formed: read as plain text
  };
  for (const auto& c : cases) {
    auto u = saysOf(c.text, false);
    EXPECT_EQ(u.Text, c.plain) << c.text;
    EXPECT_EQ(u.SSML, c.ssml) << c.text;
    auto v = saysOf(c.text, true);
    EXPECT_EQ(v.Text, c.voiceOnly) << c.text;
    EXPECT_EQ(v.SSML, c.ssml) << c.text;
  }
  // A long block of plain sentences is cut with the tail of its mode.
  const std::string s20 = sentence(20);
  // The sentences stand outside a group, so 24 are kept bare and just the tail is wrapped.
  EXPECT_EQ(saysOf("<spoken>" + rep(s20, 26), true).Text,
            "<speak>" + rep(s20, 24) + "<s>其余细节,回一句文字。</s></speak>");
}

// Quotes, blanks and punctuation are stripped from the two ends, so a blank inside the word or
// other characters beside it make it an ordinary message. Marks alone ask for nothing.
TEST(Spoken, AsksForText) {
  struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"文字", true},
      {"「文字」！", true},
      {"文字。", true},
      {" \u3000“文字”\r\n", true},
      {"~文字～", true},
      {"『文字』?", true},
      {"文字吗", false},
      {"要文字", false},
      {"文 字", false},
      {"文字文字", false},
      {"", false},
      {"。", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asksForText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace feishu
