#pragma once
// The interactive card of a request that a session holds for the person: its stored record, the
// choice labels, and its card JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace feishu {

// Stamp is a stored time. Empty is the zero time (1 January of year 1, 00:00:00 UTC), which the
// state file writes as "0001-01-01T00:00:00Z" and which WallTime, counting nanoseconds since 1970
// in 64 bits, cannot hold; it stands for "not yet" and sorts before every real time.
using Stamp = std::optional<base::WallTime>;

// Card is one request's card, kept in the state under "<session id>/<request id>". A card is open
// while `final` is empty.
struct Card {
  std::string session;
  std::string message;  // the Feishu message id of the card
  std::string kind;     // "permission", "question", "confirmation" or another kind
  std::string title;    // the session's title, or its id
  std::string tool;
  std::string text;
  std::string question;  // the question the buttons answer, when they answer one
  // One entry per button. Empty (no list) and an empty list both mean no buttons; they differ only
  // in the state file, where no list is written as null and an empty one as [].
  std::optional<std::vector<std::string>> choices;
  std::string op;     // the answer operation sent from this card
  std::string final;  // the closing text
  bool patched = false;  // the message shows the closed form
  Stamp closed_at;

  friend bool operator==(const Card&, const Card&) = default;
};

// The labels of the choice keys that the host uses for permissions.
struct Label {
  std::string_view key;
  std::string_view text;
};
inline constexpr Label labels[] = {
    {"allow", "允许 Allow"},
    {"deny", "拒绝 Deny"},
    {"deny_stop", "拒绝并停止 Deny and stop"},
};

// labelOf gives the label of a choice key, and nothing for a choice that is no key of `labels`.
std::optional<std::string_view> labelOf(std::string_view choice);
// choiceLabel gives what a choice shows as: its label, or the choice itself.
std::string choiceLabel(std::string_view choice);

// cut trims white space at both ends and keeps at most n characters (code points), marking a cut
// with "…".
std::string cut(std::string_view text, std::size_t n);

// cardJSON renders a card as the card JSON that is sent and later sent again as its update. The key
// and the binding epoch go into every button's value, so a press can be matched to its card and to
// the binding it was shown under.
std::string cardJSON(const Card& card, std::string_view key, std::int64_t epoch);

}  // namespace feishu
