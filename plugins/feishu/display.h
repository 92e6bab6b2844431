#pragma once
// How a secretary's reply reaches the person: its markdown cut into Feishu card bodies, and the
// rules for holding the latest reply of a turn back until the turn ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/clock.h"

namespace feishu {

// The most characters one reply card shows.
inline constexpr std::size_t kCardLimit = 6000;
// Feishu refuses a message-create body above this many bytes, and refuses it for good.
inline constexpr std::size_t kBodyLimit = 30000;
// At most this many replies wait for their turn to end.
inline constexpr std::size_t kMaxHeld = 20;

// final tells whether a host message is a reply to post: a final, non-empty agent message of a turn
// that is no host notice.
bool final(const api::Message& m);

// Cards turns reply markdown into the card JSON texts to send, at most n characters of text each.
// A card whose message-create body to openID would pass kBodyLimit once escaped is split further.
std::vector<std::string> Cards(std::string_view markdown, std::size_t n, std::string_view openID = {});
// pieces groups the reply into blocks at blank lines outside code fences and packs them into texts
// of at most n characters.
std::vector<std::string> pieces(std::string_view text, std::size_t n);
// lines splits one block into parts of at most m characters; a long code block becomes several
// closed code blocks.
std::vector<std::string> lines(std::string_view block, std::size_t m);
// createBodySize is the size in bytes of the message-create body that carries card to openID.
std::size_t createBodySize(std::string_view openID, std::string_view card);

// before: both RFC 3339 texts parse and a is earlier than b.
bool before(std::string_view a, std::string_view b);
// fresh: the text is no time, or it is at most 10 minutes before now.
bool fresh(std::string_view t, base::WallTime now);

}  // namespace feishu
