/*
 * Drops a binding while moving the epoch on, and records posted message ids in order: the 501st
 * entry pushes out the oldest, which wasSent then no longer sees.
 */
#include "plugins/feishu/state.h"

#include <algorithm>

namespace feishu {

namespace {
constexpr std::size_t kSentKept = 500;
}  // namespace

void Data::forget() {
  Binding.reset();
  ++Epoch;
  Cards.clear();
  Turns = feishu::Turns{};
  Withheld.reset();
}

void sent(Replies& r, std::string id) {
  r.Sent.push_back(std::move(id));
  if (r.Sent.size() > kSentKept) r.Sent.erase(r.Sent.begin(), r.Sent.end() - kSentKept);
}

bool wasSent(const Replies& r, std::string_view id) { return std::ranges::find(r.Sent, id) != r.Sent.end(); }

}  // namespace feishu
