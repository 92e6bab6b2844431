#pragma once
// How a request card looks: the choice labels, the shortening rule, and the card JSON of a stored
// Card (state.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/feishu/state.h"

namespace feishu {

// The labels of the choice keys that the host uses for permissions.
struct Label {
  std::string_view Key;
  std::string_view Text;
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
