#pragma once
// The bridge's waits that several of its parts share.
#include <chrono>

#include "base/clock.h"

namespace feishu {

// After a failure, or the end of the host's events or of the long connection, the supervisor, the
// watcher and the long-connection loop wait this long before trying again.
inline constexpr base::Duration kRetryPause = std::chrono::seconds(5);
// A pass's period when none is given: the follow loop's, the card loop's and the setup checks'.
inline constexpr base::Duration kDefaultTick = std::chrono::seconds(30);

}  // namespace feishu
