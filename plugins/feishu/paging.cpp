#include "plugins/feishu/paging.h"

#include <limits>

namespace feishu {

namespace {

// Sightings of lists the walks no longer read (a conversation left, a session gone) are dropped
// past this many.
constexpr std::size_t kMostSightings = 1024;
// A stretch whose end is looked for number by number is first checked this far: whether the host
// gives a page that decodes at all, far above any record.
constexpr std::int64_t kStepsBeforeTheFarCheck = 16;
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() - 1;

base::Error disagree(std::int64_t from) { return base::Error::Format("the host's pages after {} do not agree", from); }

// clearTo is where no record lies in (from, hi]: nothing of what `below` tells lies there. The
// record after `from` does not read, so a record that reads above `from` lies above it.
std::int64_t clearTo(std::int64_t from, std::int64_t hi, const Probed& b) {
  if (b.reads && b.seq && *b.seq > from) return std::min(hi, *b.seq - 1);
  return hi;
}

// nextRecord finds the number of the record after `from`, below which (at or under `from`) the last
// record reads or there is none: there, "no record lies in (from, n]" holds up to it and never
// above, and the last record below n + 1 tells which.
base::Result<std::int64_t> nextRecord(std::int64_t from, const Probes& p) {
  // lo: no record lies in (from, lo]; hi: one does in (from, hi].
  std::int64_t lo = from, hi = 0;
  auto latest = p.below(0);
  if (!latest) return base::Fail(latest.error());
  if (latest->reads) {
    // The record after `from` does not read, so a latest that does lies above it.
    if (!latest->seq || *latest->seq <= from) return base::Fail(disagree(from));
    hi = *latest->seq - 1;
  } else {
    // The latest does not read either: strides from `from` find a bound.
    for (std::int64_t stride = 1;; stride *= 2) {
      if (lo > std::numeric_limits<std::int64_t>::max() - 1 - stride) return base::Fail(disagree(from));
      const std::int64_t at = lo + stride;
      auto b = p.below(at + 1);
      if (!b) return base::Fail(b.error());
      if (b->reads && (!b->seq || *b->seq <= from)) {
        lo = at;
        continue;
      }
      hi = clearTo(from, at, *b);
      break;
    }
  }
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    auto b = p.below(mid + 1);
    if (!b) return base::Fail(b.error());
    if (b->reads && (!b->seq || *b->seq <= from))
      lo = mid;
    else
      hi = clearTo(from, mid, *b);
  }
  if (hi <= lo) return base::Fail(disagree(from));
  // The last record up to hi is the one at hi, and it does not read.
  auto at = p.below(hi + 1);
  if (!at) return base::Fail(at.error());
  if (at->reads) return base::Fail(disagree(from));
  return hi;
}

// runEnd finds the first number above `from` after which the record reads: up to it, every number
// is one after which the record does not.
base::Result<std::int64_t> runEnd(std::int64_t from, const Probes& p) {
  // Where the list pages downwards, its latest record bounds the walk: after it, nothing is left.
  std::optional<std::int64_t> bound;
  if (p.below) {
    auto latest = p.below(0);
    if (!latest) return base::Fail(latest.error());
    if (latest->reads) bound = latest->seq.value_or(0);
  }
  for (std::int64_t at = from + 1;; ++at) {
    if (bound && at > *bound) return base::Fail(disagree(from));
    if (at == std::numeric_limits<std::int64_t>::max()) return base::Fail(disagree(from));
    if (!bound && at - from == kStepsBeforeTheFarCheck) {
      auto far = p.after(kFar);
      if (!far) return base::Fail(far.error());
      if (!far->reads) return base::Fail(base::Error::Format("the host's pages after {} do not decode at all", from));
    }
    auto a = p.after(at);
    if (!a) return base::Fail(a.error());
    if (a->reads) return at;
  }
}

}  // namespace

bool Lasting::seen(const std::string& list, std::int64_t from, std::int64_t to, base::Mono now) {
  auto it = sightings_.find({list, from});
  if (it == sightings_.end() || it->second.to != to) {
    if (it == sightings_.end() && sightings_.size() >= kMostSightings) sightings_.clear();
    sightings_[{list, from}] = Sighting{to, now};
    return false;
  }
  if (now - it->second.since >= wait_) it->second.lasts = true;
  return it->second.lasts;
}

std::optional<std::int64_t> Lasting::known(const std::string& list, std::int64_t from) const {
  auto it = sightings_.find({list, from});
  if (it == sightings_.end() || !it->second.lasts) return std::nullopt;
  return it->second.to;
}

bool Lasting::tell(const std::string& list, std::int64_t from) {
  auto it = sightings_.find({list, from});
  if (it == sightings_.end() || it->second.told) return false;
  it->second.told = true;
  return true;
}

base::Result<std::int64_t> unreadableStretch(std::int64_t from, const Probes& p) {
  if (p.below) {
    auto at = p.below(from + 1);
    if (!at) return base::Fail(at.error());
    if (at->reads && (!at->seq || *at->seq <= from)) return nextRecord(from, p);
  }
  return runEnd(from, p);
}

base::Result<std::int64_t> Walker::stretch(const std::string& list, std::int64_t after, const Probes& p) {
  if (auto to = lasting.known(list, after)) {
    // Numbers are not given again, so nothing comes to read inside a stretch; only its end may have
    // gone (changed, and stored anew further on).
    if (*to - 1 == after) return *to;
    auto end = p.after(*to - 1);
    if (!end) return base::Fail(end.error());
    if (!end->reads) return *to;
  }
  return unreadableStretch(after, p);
}

}  // namespace feishu
