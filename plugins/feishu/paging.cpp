#include "plugins/feishu/paging.h"

#include <limits>

namespace feishu {

namespace {
// Sightings of lists the walks no longer read (a conversation left, a session gone) are dropped
// past this many.
constexpr std::size_t kMostSightings = 1024;
}  // namespace

bool Lasting::seen(const std::string& list, std::int64_t from, std::int64_t at, base::Mono now) {
  auto it = sightings_.find({list, from});
  if (it == sightings_.end() || it->second.at != at) {
    if (it == sightings_.end() && sightings_.size() >= kMostSightings) sightings_.clear();
    sightings_[{list, from}] = Sighting{at, now, false};
    return false;
  }
  return now - it->second.since >= wait_;
}

bool Lasting::tell(const std::string& list, std::int64_t from) {
  auto it = sightings_.find({list, from});
  if (it == sightings_.end() || it->second.told) return false;
  it->second.told = true;
  return true;
}

base::Result<std::int64_t> unreadableRun(std::int64_t from, std::optional<std::int64_t> reads,
                                         const ProbeAfter& after) {
  // lo: a number after which the record does not read; hi: one after which it does. The strides
  // start at the bottom, so that the run found is the first one above `from`.
  if (reads && *reads <= from) return base::Fail(base::Error::Format("no record after {} reads", from));
  std::int64_t lo = from, hi = 0;
  for (std::int64_t stride = 1;; stride *= 2) {
    if (lo > std::numeric_limits<std::int64_t>::max() - stride)
      return base::Fail(base::Error::Format("no record after {} reads", from));
    const std::int64_t at = lo + stride;
    if (reads && at >= *reads) {
      hi = *reads;
      break;
    }
    auto p = after(at);
    if (!p) return base::Fail(p.error());
    if (*p == Probe::Reads) {
      hi = at;
      break;
    }
    lo = at;
  }
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    auto p = after(mid);
    if (!p) return base::Fail(p.error());
    (*p == Probe::Reads ? hi : lo) = mid;
  }
  return hi;
}

}  // namespace feishu
