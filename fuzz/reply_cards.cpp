// A secretary's reply as the reply cards cut it: every card is a JSON text whose message-create body
// stays within Feishu's limit, no text that shows anything goes without a card, and the cards come
// to about one per card limit whatever the fences: at most one per 1,000 characters, and two more.
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "plugins/feishu/reply_cards.h"

namespace {

const std::string kOpenID = "ou_" + std::string(32, '7');

void check(const std::string& text) {
  auto cards = feishu::Cards(text, feishu::kCardLimit, kOpenID);
  FUZZ_CHECK(cards.empty() == base::TrimSpace(text).empty());
  FUZZ_CHECK(cards.size() <= base::RuneCount(text) / 1000 + 2);
  for (const auto& card : cards) {
    FUZZ_CHECK(feishu::createBodySize(kOpenID, card) <= feishu::kBodyLimit);
    auto doc = base::JsonDoc::Parse(card);
    FUZZ_CHECK(doc.has_value());
    auto body = base::Member(doc->root(), "body");
    auto elements = body ? base::Member(*body, "elements") : std::nullopt;
    FUZZ_CHECK(elements && elements->is_array() && elements->get_array().size() == 1);
    auto content = base::Member(elements->at(0).value(), "content");
    FUZZ_CHECK(content && content->is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The host hands over valid UTF-8.
  const std::string text = base::FixUTF8(fuzz::Bytes(data, size));
  check(text);
  // A short input says little of cutting: repeated to some 12 KB, two cards' worth, it is a long
  // reply of its shape (one long fence line stays one line).
  if (!text.empty() && text.size() < 12'000) {
    std::string longer;
    while (longer.size() < 12'000) longer += text;
    check(longer);
  }
  return 0;
}
