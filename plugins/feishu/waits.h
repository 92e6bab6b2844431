#pragma once
// The bridge's waits that several of its parts share.
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace feishu {

// After a failure, or the end of the host's events or of the long connection, the supervisor, the
// watcher and the long-connection loop wait this long before trying again.
inline constexpr base::Duration kRetryPause = std::chrono::seconds(5);
// A pass's period when none is given: the follow loop's, the card loop's and the setup checks'.
inline constexpr base::Duration kDefaultTick = std::chrono::seconds(30);
// A host call made on a long-lived context (a follow pass, the card loop, the watcher, the
// supervisor) ends after this long: an answer that never ends costs one round, not the loop.
inline constexpr base::Duration kHostCallFor = std::chrono::seconds(30);

// bounded makes one host call on a child of ctx that ends after kHostCallFor.
template <class F>
auto bounded(const base::Context& ctx, F&& call) {
  auto [c, cancel] = base::WithTimeout(ctx, kHostCallFor);
  return std::forward<F>(call)(c);
}

}  // namespace feishu
