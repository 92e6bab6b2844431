#pragma once
// A secretary's reply as Feishu cards: its markdown cut into the bodies of interactive cards.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace feishu {

// The most characters one reply card shows.
inline constexpr std::size_t kCardLimit = 6000;
// Feishu refuses a message-create body above this many bytes, and refuses it for good.
inline constexpr std::size_t kBodyLimit = 30000;

// cardOf is the text to show for a reply: the text before its spoken block, or, when that is blank,
// the block's own text without its markup, so a reply that is only a spoken block still shows.
std::string cardOf(std::string_view text);
// Cards turns reply markdown into the card JSON texts to send, at most n characters of text each.
// A card whose message-create body to openID would pass kBodyLimit once escaped is split further.
std::vector<std::string> Cards(std::string_view markdown, std::size_t n, std::string_view openID = {});
// pieces groups the reply into blocks at blank lines outside code fences and packs them into texts
// of at most n characters.
std::vector<std::string> pieces(std::string_view text, std::size_t n);
// lines splits one block into parts of at most m characters; a long code block becomes several
// closed code blocks, each after the first opening with the block's fence and its info word.
std::vector<std::string> lines(std::string_view block, std::size_t m);
// createBodySize is the size in bytes of the message-create body that carries card to openID.
std::size_t createBodySize(std::string_view openID, std::string_view card);

}  // namespace feishu
