// Reply cards from markdown.
#include "plugins/feishu/reply_cards.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"

namespace feishu {
namespace {


std::string content(const std::string& card) {
  auto doc = base::JsonDoc::Parse(card);
  if (!doc) return "<not JSON>";
  auto body = base::Member(doc->root(), "body");
  auto els = body ? base::Member(*body, "elements") : std::nullopt;
  if (!els || !els->is_array()) return "<no elements>";
  return base::MemberString(els->at(0).value(), "content");
}

std::vector<std::string> contents(const std::vector<std::string>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(content(c));
  return out;
}

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string counter(int i, int k) { return "**（" + std::to_string(i) + "/" + std::to_string(k) + "）**\n\n"; }

TEST(Cards, CardJSON) {
  EXPECT_EQ(Cards("hello <b>", 6000),
            std::vector<std::string>{
                R"({"schema":"2.0","config":{"wide_screen_mode":true},"body":{"elements":[{"tag":"markdown","content":"hello \u003cb\u003e"}]}})"});
  EXPECT_TRUE(Cards("", 6000).empty());
  EXPECT_TRUE(Cards(" \r\n\n\t ", 6000).empty());
}

TEST(Cards, Table) {
  const std::string a5972 = rep("a", 5972);
  const std::string code = "```go\n" + rep("fmt.Println(\"x\")\n", 500) + "```";  // 8506 characters
  const std::string tilde = "~~~\n" + rep("0123456789\n", 700) + "~~~";
  struct Case {
    std::string name, in;
    std::vector<std::string> want;
  } cases[] = {
      {"paragraphs keep one blank line", "  one\r\ntwo\r\n\r\n\n\n   \nthree\n", {"one\ntwo\n\nthree"}},
      {"blank lines inside a fence stay", "```\na\n\n\nb\n```\n\n\nafter", {"```\na\n\n\nb\n```\n\nafter"}},
      {"one block at the block limit", rep("é", 5992), {rep("é", 5992)}},
      // One character over: lines cuts it, and both parts still pack into one card.
      {"one block one over", rep("a", 5993), {a5972 + "\n\n" + rep("a", 21)}},
      {"a line of 20000",
       rep("a", 20000),
       {counter(1, 4) + a5972, counter(2, 4) + a5972, counter(3, 4) + a5972, counter(4, 4) + rep("a", 2084)}},
      {"blocks pack up to the card limit",
       rep("b", 3000) + "\n\n" + rep("c", 2998) + "\n\n" + "d",
       {counter(1, 2) + rep("b", 3000) + "\n\n" + rep("c", 2998), counter(2, 2) + "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(Cards(c.in, 6000)), c.want) << c.name;

  // A long code block: every part is a closed code block that opens as the original did.
  for (const auto& [in, opener, closer] :
       {std::tuple{code, std::string("```go"), std::string("```")}, std::tuple{tilde, std::string("~~~"), std::string("~~~")}}) {
    auto got = contents(Cards(in, 6000));
    ASSERT_EQ(got.size(), 2u) << opener;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string body = got[i].substr(counter(int(i) + 1, 2).size());
      EXPECT_TRUE(got[i].starts_with(counter(int(i) + 1, 2))) << got[i].substr(0, 40);
      EXPECT_TRUE(body.starts_with(opener + "\n")) << body.substr(0, 40);
      // Parts but the last close with three backticks whatever the opener; the last keeps its own.
      EXPECT_TRUE(body.ends_with(i + 1 < got.size() ? "\n```" : "\n" + closer)) << body.substr(body.size() - 20);
    }
  }
}

TEST(Cards, BodyBound) {
  const std::string open = "ou_" + std::string(32, '7');
  auto sizes = [&](const std::vector<std::string>& cards) {
    std::vector<std::size_t> out;
    for (const auto& c : cards) out.push_back(createBodySize(open, c));
    return out;
  };
  // Quotes and emoji grow by less than the bound allows: the cards are those of the character limit.
  for (const std::string& heavy : {rep("\"", 5992), rep("😀", 5992), rep("<", 4200)}) {
    auto cards = Cards(heavy, 6000, open);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(content(cards[0]), heavy);
    EXPECT_LE(sizes(cards)[0], kBodyLimit);
  }

  // "<" is 7 bytes once escaped twice: a full card of it is cut again at half the limit.
  auto lt = Cards(rep("<", 5992), 6000, open);
  EXPECT_EQ(contents(lt), (std::vector<std::string>{counter(1, 3) + rep("<", 2980), counter(2, 3) + rep("<", 2980),
                                                     counter(3, 3) + rep("<", 32)}));
  for (auto s : sizes(lt)) EXPECT_LE(s, kBodyLimit);

  // Only the piece over the bound is cut; its neighbours stay whole.
  auto mixed = contents(Cards(rep("a", 5000) + "\n\n" + rep("&", 5000), 6000, open));
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], counter(1, 3) + rep("a", 5000));
  EXPECT_EQ(mixed[1], counter(2, 3) + rep("&", 2980));
  EXPECT_EQ(mixed[2], counter(3, 3) + rep("&", 2020));

  // A long code block of "<" keeps its fences when cut again.
  auto fenced = contents(Cards("```\n" + rep(rep("<", 99) + "\n", 59) + "```", 6000, open));
  ASSERT_GT(fenced.size(), 1u);
  for (std::size_t i = 0; i < fenced.size(); ++i) {
    std::string body = fenced[i].substr(counter(int(i) + 1, int(fenced.size())).size());
    EXPECT_TRUE(body.starts_with("```\n")) << i;
    EXPECT_TRUE(body.ends_with("\n```")) << i;
  }

  // A piece cut again is cut block by block: the code keeps its fences, the paragraph after it none.
  auto fenceLines = [](const std::string& text) {
    int n = 0;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      n += text.compare(at, 3, "```") == 0;
      at = end + 1;
    }
    return n;
  };
  // One piece of 4409 characters; its first cut would end right after the code's closing fence.
  const std::string after = rep("<", 1500);
  auto mixedFence = contents(Cards("```\n" + rep(rep("<", 99) + "\n", 29) + "```\n\n" + after, 6000, open));
  ASSERT_GT(mixedFence.size(), 1u);
  EXPECT_TRUE(mixedFence.front().starts_with(counter(1, int(mixedFence.size())) + "```\n"));
  for (std::size_t i = 0; i < mixedFence.size(); ++i)
    EXPECT_EQ(fenceLines(mixedFence[i]) % 2, 0) << "an unclosed code block in part " << i;
  EXPECT_TRUE(mixedFence.back().ends_with("\n" + after)) << mixedFence.back().substr(0, 40);
}

// A code block whose fence line goes on for thousands of characters: the later parts repeat only the
// fence and a short info word, so the cards come to about one per card limit, each within the body.
TEST(Cards, ALongFenceLineIsContentCutLikeAnyOther) {
  const std::string open = "ou_" + std::string(32, '7');
  const std::string quotes = rep("\"", 7000);
  struct Case {
    std::string name, in, opener;  // opener: what each part after the first opens with
    char mark;                     // a character of the content, which every card together keeps
  } cases[] = {
      {"7,000 quotes", "```" + quotes, "```", '"'},
      {"8,000 quotes", "```" + rep("\"", 8000), "```", '"'},
      {"13.5 KB of JSON", "Here is the data:\n\n```" + rep(R"({"k":"v"})", 1500) + "\n```\n", "```", 'k'},
      {"tildes", "~~~" + quotes + "\ncode\n~~~", "~~~", '"'},
      {"indented", "   ```" + quotes + "\n   ```", "```", '"'},
      {"a language, then more", "```python " + quotes + "\nprint()\n```", "```python", '"'},
      {"an info word too long to be a language", "```" + rep("x", 40) + "\n" + rep(quotes + "\n", 2) + "```", "```", '"'},
      {"all <, seven bytes each once escaped twice", "```" + rep("<", 7000), "```", '<'},
      {"all backticks", rep("`", 9000), "```", 0},
      {"a long fence line, then a long block", "```" + quotes + "\n" + rep(rep("<", 99) + "\n", 200) + "```", "```", '<'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cards = Cards(c.in, 6000, open);
    const std::size_t n = c.in.size();  // all ASCII: characters
    ASSERT_FALSE(cards.empty());
    ASSERT_LE(cards.size(), 3 * (n / 6000 + 1));
    std::size_t marks = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_LE(createBodySize(open, cards[i]), kBodyLimit) << i;
      std::string body = content(cards[i]);
      ASSERT_TRUE(body.starts_with(counter(int(i) + 1, int(cards.size())))) << body.substr(0, 40);
      body.erase(0, counter(int(i) + 1, int(cards.size())).size());
      if (i > 0) {
        EXPECT_TRUE(body.starts_with(c.opener + "\n")) << i << ": " << body.substr(0, 40);
      }
      marks += static_cast<std::size_t>(std::ranges::count(body, c.mark));
    }
    if (c.mark) {
      EXPECT_EQ(marks, std::size_t(std::ranges::count(c.in, c.mark)));
    }
  }
}

// When the receiver's id leaves no room for even a short card, cutting stops at the smallest parts:
// they are sent as they are, and never cut again. (With a long opener, the smallest part of a code
// block is longer than the limit it was cut at; cut again, it comes out as it went in.)
TEST(Cards, CuttingThatCannotFitStops) {
  const std::string open = "ou_" + std::string(kBodyLimit - 300, '7');
  const std::string in = "```typescriptreact\n" + rep(rep("<", 99) + "\n", 30) + "```";
  auto cards = Cards(in, 6000, open);
  EXPECT_LE(cards.size(), in.size() / 20);
  for (const auto& card : cards) EXPECT_LE(content(card).size(), 200u);
}

TEST(Cards, CreateBodySizeIsTheChannelsBody) {
  // The channel writes {"receive_id":..,"msg_type":"interactive","content":<card as a JSON text>,"uuid":..}.
  std::string card = R"({"x":"<&>"})";
  std::string body = R"({"receive_id":"ou_1","msg_type":"interactive","content":"{\"x\":\"\u003c\u0026\u003e\"}","uuid":")" +
                     std::string(32, '0') + R"("})";
  EXPECT_EQ(createBodySize("ou_1", card), body.size());
}

TEST(Cards, TheSpokenBlockIsCutOffAndTheTextNeverVanishes) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"只有文字。", "只有文字。"},
      {"详情如下。\n<spoken><s>好了。</s></spoken>", "详情如下。"},
      // A reply that is nothing but its block shows the block's words.
      {"<spoken><s>只有</s><s>这句。</s></spoken>", "只有这句。"},
      {"\n <spoken>Hello <s>world</s> &amp; &#20320;&#x597D;</spoken>", "Hello world &你好"},
      {"<spoken>a & <b>c</spoken>", "a & c"},  // not well formed: the tags go all the same
      {"<spoken><break time=\"1s\"/></spoken>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cardOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace feishu
