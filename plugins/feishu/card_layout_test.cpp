/*
 * Checks the card rendering and the shortening rule with two tables of cases, compared with exact
 * expected strings. Cards are built by a small helper and compared as whole JSON text, so a change
 * in member order, spacing or escaping fails a row even when the JSON means the same. No state
 * passes between rows, and a failed row does not stop the later ones.
 */
#include "plugins/feishu/card_layout.h"

#include <gtest/gtest.h>

namespace feishu {
namespace {

// Takes its arguments by value and moves them in, so rows can pass literals and temporary lists.
// Leaving out final gives an open card. Passing std::nullopt stores no list, a different value
// from List{}, though both render without buttons.
Card card(std::string kind, std::string title, std::string tool, std::string text,
          std::optional<std::vector<std::string>> choices, std::string final = "") {
  Card c;
  // The session does not show in the JSON: cardJSON takes the key as its own argument, so the row
  // with key "s2/r2" still holds "s1" here.
  c.Session = "s1";
  c.Kind = std::move(kind);
  c.Title = std::move(title);
  c.Tool = std::move(tool);
  c.Text = std::move(text);
  c.Choices = std::move(choices);
  c.Final = std::move(final);
  return c;
}

// The rows cover both titles, the three colours and the three button styles. In "permission
// buttons" the choices get indexes "0", "1" and "2" and the styles primary, danger and danger. In
// "deny first" deny is danger at index 0 and allow, now at index 1, is default, so that card has
// no primary button.
TEST(CardJSON, RendersStoredCards) {
  using List = std::vector<std::string>;
  struct {
    const char* name;
    Card card;
    std::string key;
    // The last row uses 12345678901, above the unsigned 32-bit limit of 4294967295, so an epoch
    // narrowed on its way into a button would show.
    std::int64_t epoch;
    // Views a string literal, which lives for the whole program. The J delimiter is needed because
    // a closing text such as "(Expired.)" puts a bracket and a quote side by side, which would end
    // a plain raw string early.
    std::string_view want;
  } cases[] = {
      {"permission buttons", card("permission", "Deploy", "Bash", "make deploy", List{"allow", "deny", "deny_stop"}),
       "s1/r1", 7,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你批准 · Approval needed"}},"header":{"title":{"tag":"plain_text","content":"需要你批准 · Approval needed"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: Deploy"}},{"tag":"div","text":{"tag":"plain_text","content":"工具 · Tool: Bash"}},{"tag":"div","text":{"tag":"plain_text","content":"make deploy"}},{"tag":"button","text":{"tag":"plain_text","content":"允许 Allow"},"type":"primary","behaviors":[{"type":"callback","value":{"k":"s1/r1","c":"0","e":"7"}}]},{"tag":"button","text":{"tag":"plain_text","content":"拒绝 Deny"},"type":"danger","behaviors":[{"type":"callback","value":{"k":"s1/r1","c":"1","e":"7"}}]},{"tag":"button","text":{"tag":"plain_text","content":"拒绝并停止 Deny and stop"},"type":"danger","behaviors":[{"type":"callback","value":{"k":"s1/r1","c":"2","e":"7"}}]}]}})J"},
      // A choice that only begins with "deny" is no deny button.
      {"question buttons", card("question", "s2", "", "Which?", List{"deny all", "keep"}), "s2/r2", 0,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你回答 · A question for you"}},"header":{"title":{"tag":"plain_text","content":"需要你回答 · A question for you"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: s2"}},{"tag":"div","text":{"tag":"plain_text","content":"Which?"}},{"tag":"button","text":{"tag":"plain_text","content":"deny all"},"type":"primary","behaviors":[{"type":"callback","value":{"k":"s2/r2","c":"0","e":"0"}}]},{"tag":"button","text":{"tag":"plain_text","content":"keep"},"type":"default","behaviors":[{"type":"callback","value":{"k":"s2/r2","c":"1","e":"0"}}]}]}})J"},
      {"deny first", card("permission", "t", "", "", List{"deny", "allow"}), "k", 1,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你批准 · Approval needed"}},"header":{"title":{"tag":"plain_text","content":"需要你批准 · Approval needed"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: t"}},{"tag":"button","text":{"tag":"plain_text","content":"拒绝 Deny"},"type":"danger","behaviors":[{"type":"callback","value":{"k":"k","c":"0","e":"1"}}]},{"tag":"button","text":{"tag":"plain_text","content":"允许 Allow"},"type":"default","behaviors":[{"type":"callback","value":{"k":"k","c":"1","e":"1"}}]}]}})J"},
      {"tool without text or choices", card("sandbox", "t", "Read", "", std::nullopt), "k", 1,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你批准 · Approval needed"}},"header":{"title":{"tag":"plain_text","content":"需要你批准 · Approval needed"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: t"}},{"tag":"div","text":{"tag":"plain_text","content":"工具 · Tool: Read"}}]}})J"},
      {"confirmation with an empty list", card("confirmation", "t", "", "Sure?", List{}), "k", 1,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你回答 · A question for you"}},"header":{"title":{"tag":"plain_text","content":"需要你回答 · A question for you"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: t"}},{"tag":"div","text":{"tag":"plain_text","content":"Sure?"}}]}})J"},
      {"expired", card("permission", "Deploy", "Bash", "make deploy", List{"allow", "deny"}, "已过期。(Expired.)"),
       "s1/r1", 7,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你批准 · Approval needed"}},"header":{"title":{"tag":"plain_text","content":"需要你批准 · Approval needed"},"template":"grey"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: Deploy"}},{"tag":"div","text":{"tag":"plain_text","content":"工具 · Tool: Bash"}},{"tag":"div","text":{"tag":"plain_text","content":"make deploy"}},{"tag":"div","text":{"tag":"plain_text","content":"已过期。(Expired.)"}}]}})J"},
      {"answered", card("question", "t", "", "", List{"yes"}, "已在别处回答:yes。(Answered elsewhere: yes.)"), "k",
       1,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你回答 · A question for you"}},"header":{"title":{"tag":"plain_text","content":"需要你回答 · A question for you"},"template":"green"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: t"}},{"tag":"div","text":{"tag":"plain_text","content":"已在别处回答:yes。(Answered elsewhere: yes.)"}}]}})J"},
      {"escaped and cut",
       card("question", "<b>\"x\"</b> & co", "", "one\ntwo\t\xe2\x80\xa8",
            List{"a<b>&c", "  0123456789012345678901234567890123456789X "}),
       "s&/r<1>", 12345678901,
       R"J({"schema":"2.0","config":{"update_multi":true,"summary":{"content":"需要你回答 · A question for you"}},"header":{"title":{"tag":"plain_text","content":"需要你回答 · A question for you"},"template":"orange"},"body":{"elements":[{"tag":"div","text":{"tag":"plain_text","content":"会话 · Session: \u003cb\u003e\"x\"\u003c/b\u003e \u0026 co"}},{"tag":"div","text":{"tag":"plain_text","content":"one\ntwo\t\u2028"}},{"tag":"button","text":{"tag":"plain_text","content":"a\u003cb\u003e\u0026c"},"type":"primary","behaviors":[{"type":"callback","value":{"k":"s\u0026/r\u003c1\u003e","c":"0","e":"12345678901"}}]},{"tag":"button","text":{"tag":"plain_text","content":"0123456789012345678901234567890123456789…"},"type":"default","behaviors":[{"type":"callback","value":{"k":"s\u0026/r\u003c1\u003e","c":"1","e":"12345678901"}}]}]}})J"},
  };
  for (const auto& c : cases) EXPECT_EQ(cardJSON(c.card, c.key, c.epoch), c.want) << c.name;
}

// Trimming comes before counting: "a  b   " becomes four characters and with n = 3 gives "a  …",
// keeping the spaces before the mark. The mark is not counted in n, so a cut result has n + 1
// characters. Input of white space alone gives an empty string without a mark.
TEST(Cut, TrimsAndCountsCharacters) {
  struct {
    std::string in;
    // Counts code points, not bytes: "你好世界" takes 12 bytes in UTF-8 yet passes whole at 4, and one
    // 😀 of 4 bytes fits in 1.
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {" \t abc \n", 3, "abc"},
      {"\xe3\x80\x80你好世界\xc2\xa0", 4, "你好世界"},  // ideographic and no-break spaces
      {"你好世界", 3, "你好世…"},
      {"😀😀", 1, "😀…"},
      {"a  b   ", 3, "a  …"},
      {"", 5, ""},
      {" \r\n ", 5, ""},
  };
  // These rows have no name, so the input and the limit tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(cut(c.in, c.n), c.want) << c.in << " / " << c.n;
}

}  // namespace
}  // namespace feishu
