#pragma once
// Walking a host list page by page after a sequence number, as the follower and the request cards
// read the turns, messages and requests of a session: the size of the pages a slow host is asked
// for, one page read under its deadline, and what a record that never reads costs.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/waits.h"

namespace feishu {

// The most records one page of a host list holds, as the bridge asks for them.
inline constexpr std::int32_t kPageSize = 200;

// What follows one page of a host list read after a sequence number: the next page when the host
// says there are more, the page held records and they moved the sequence on from `from` to `to`.
// A page that moved nothing would be asked for again for ever: the walk is Stuck, and the caller
// logs kStuckPage and goes on with what it read.
enum class Paging { Last, Next, Stuck };
inline Paging nextPage(bool more, std::size_t count, std::int64_t from, std::int64_t to) {
  if (!more || count == 0) return Paging::Last;
  return to > from ? Paging::Next : Paging::Stuck;
}
inline constexpr const char* kStuckPage = "the host's page did not move the cursor";

// unreadable: the host answered, but not with a page that decodes (one cut at the client's answer
// limit, or nested too deep), unlike a host that cannot be reached or refuses.
inline bool unreadable(const base::Error& err) { return err.Is(client::ErrMalformedResponse()); }

// PageSize is how many records a loop asks one host list for at once: kPageSize, halved each time a
// page runs into its call's deadline, and doubled again, up to kPageSize, each time a full page of
// that size comes back within a quarter of it. A slow host is read in smaller pages, never given up
// on.
class PageSize {
 public:
  std::int32_t limit() const { return limit_; }
  void slow(std::int32_t asked) { limit_ = std::max<std::int32_t>(1, std::min(limit_, asked) / 2); }
  void answered(base::Duration took, std::size_t count, std::int32_t asked) {
    if (took <= kHostCallFor / 4 && asked >= limit_ && count >= static_cast<std::size_t>(asked))
      limit_ = std::min(kPageSize, limit_ * 2);
  }

 private:
  std::int32_t limit_ = kPageSize;
};

// readPage asks for one page with `ask`, of as many records as `size` says and at most `cap`, each
// try on a child of ctx that ends after kHostCallFor. A page that ran into that deadline is asked
// for again smaller, and `size` keeps that for the pages after; a page that did not decode is
// asked for again with half the records, down to one, and `cap` keeps that for the rest of the
// walk. The error is the last try's: the one record that does not decode (unreadable), one that
// the host did not give in time, or any other failure, given at once.
template <class Ask>
auto readPage(const base::Context& ctx, PageSize& size, std::int32_t& cap, Ask&& ask) -> decltype(ask(ctx, cap)) {
  for (;;) {
    const std::int32_t limit = std::min(cap, size.limit());
    const base::Mono start = ctx.clock().Monotonic();
    auto [c, cancel] = base::WithTimeout(ctx, kHostCallFor);
    auto page = ask(c, limit);
    if (page) {
      size.answered(ctx.clock().Monotonic() - start, page->GetItems().size(), limit);
      return page;
    }
    if (ctx.Done() || limit <= 1) return page;
    if (c.Err().Is(base::DeadlineExceeded()))
      size.slow(limit);
    else if (unreadable(page.error()))
      cap = std::max<std::int32_t>(1, limit / 2);
    else
      return page;
  }
}

// Lasting tells a record that never reads from a passing fault. A walk that cannot read the record
// after a number finds how far it could pass over (`unreadableStretch`) and notes that with `seen`;
// the stretch is passed over only once a search at least `wait` later found the same one, and a
// read after the number that works forgets it. What is known to last is kept, so that a walk that
// comes that way again (a session's requests are read from the start at every scan) asks little.
class Lasting {
 public:
  explicit Lasting(base::Duration wait) : wait_(wait) {}

  // seen notes that in `list` the walk from `from` may pass over up to `to`; true once that has held
  // for `wait`.
  bool seen(const std::string& list, std::int64_t from, std::int64_t to, base::Mono now);
  // known gives where a stretch from `from` known to last ends.
  std::optional<std::int64_t> known(const std::string& list, std::int64_t from) const;
  // tell is true only the first time it is asked of a stretch known to last: the log names it once.
  bool tell(const std::string& list, std::int64_t from);
  // forget: the record after `from` read.
  void forget(const std::string& list, std::int64_t from) { sightings_.erase({list, from}); }

 private:
  struct Sighting {
    std::int64_t to = 0;
    base::Mono since{};
    bool lasts = false;  // found again, `wait` after the first sight
    bool told = false;
  };
  base::Duration wait_;
  std::map<std::pair<std::string, std::int64_t>, Sighting> sightings_;
};

// What one probe of a host list tells: the one record asked for reads (its number; none when there
// is no such record), or it does not decode. Any other failure of the host is the probe's error.
struct Probed {
  bool reads = false;
  std::optional<std::int64_t> seq;
};
using Probe = std::function<base::Result<Probed>(std::int64_t)>;

// The probes a search puts to a list: `after`, the record after a number; `below`, where the list
// pages downwards too (a conversation's messages do), the last record below a number, the latest
// one below 0.
struct Probes {
  Probe after;
  Probe below;
};

// unreadableStretch tells how far a walk that cannot read the record after `from` may pass over: a
// number `to` above `from` such that no record in (from, to] reads and `to` is itself a record that
// does not. Only what the probes showed counts, never a guess across a number no probe covered:
// - where the last record at or below `from` reads (or there is none) and the list pages downwards,
//   "no record lies in (from, n]" holds up to the record after `from` and never above it, and a
//   bisection on the last record below n finds that record itself;
// - otherwise two records that do not read look the same to every probe, and `to` is the first
//   number above `from` after which the record reads: every number up to it is asked.
// A host whose pages disagree, or any other failure, is the error.
base::Result<std::int64_t> unreadableStretch(std::int64_t from, const Probes& p);

// probed is what one page of a single record tells; `last`: the page's last record, not its first.
template <class Page>
base::Result<Probed> probed(const base::Result<Page>& page, bool last = false) {
  if (!page) {
    if (unreadable(page.error())) return Probed{};
    return base::Fail(page.error());
  }
  const auto& items = page->GetItems();
  if (items.empty()) return Probed{true, std::nullopt};
  return Probed{true, (last ? items.back() : items.front()).GetSeq()};
}

// What a walk does with a list it reads (a conversation's messages or turns, a session's requests),
// all but `take` optional. `take` is given each page that was read, unless the walk is held up;
// `pass` each stretch (from, to] known to last, before the walk goes past it; `moved` the number the
// walk is past after each page it took and each stretch it passed over; `enough` asks after each
// page taken whether to end there; `stuck` hears of a page that did not move the number on (the
// walk ends there). An error of any ends the walk with it.
template <class Item>
struct Walk {
  std::string list;  // names it to what the walk knows of its records that do not read
  std::string noun;  // names a record in the reason the walk is held up
  Probes probes;
  std::function<base::Error(const std::vector<Item>&)> take;
  std::function<base::Error(std::int64_t to)> moved{};
  std::function<base::Error(std::int64_t from, std::int64_t to, const base::Error& why)> pass{};
  std::function<bool()> enough{};
  std::function<void()> stuck{};
};

// heldUp tells a walk held up behind a record that does not read and is not known to last yet (or
// that could not be found) from one that failed otherwise.
inline bool heldUp(const base::Error& err) { return unreadable(err); }

// Walker walks one kind of list for one loop: the size of its pages, and what it knows of the
// records that do not read.
class Walker {
 public:
  explicit Walker(base::Duration wait) : lasting(wait) {}

  // walk reads the list after `after` page by page with `read` (context, after, limit), as `w`
  // says. A page that does not decode is asked for again smaller, down to the one record that does
  // not; the stretch it begins is passed over once known to last. Until then the walk is held up:
  // nothing after it is taken, but the walk reads on, without taking, to note the stretches beyond
  // as well, so that they are known to last at the same later pass; it then gives why it was held
  // up (heldUp). The number where a walk ends is the last one it gave `moved`.
  template <class Item, class Read>
  base::Error walk(const base::Context& ctx, const Walk<Item>& w, std::int64_t after, Read&& read);

  PageSize pages;
  Lasting lasting;

 private:
  // stretch is where the stretch after `after` ends: where it is known to end, while the record at
  // its end still does not read, or where a search finds it.
  base::Result<std::int64_t> stretch(const std::string& list, std::int64_t after, const Probes& p);
};

// A walk held up notes at most this many stretches beyond the first.
inline constexpr int kMostNoted = 64;

template <class Item, class Read>
base::Error Walker::walk(const base::Context& ctx, const Walk<Item>& w, std::int64_t after, Read&& read) {
  std::int32_t cap = kPageSize;
  base::Error held;  // why the walk takes nothing more
  int noted = 0;
  for (;;) {
    auto page = readPage(ctx, pages, cap, [&](const base::Context& c, std::int32_t n) { return read(c, after, n); });
    if (!page) {
      const base::Error& why = page.error();
      if (!unreadable(why)) return held ? held : why;
      auto to = stretch(w.list, after, w.probes);
      if (!to) {
        if (held) return held;
        return base::Error::Wrapf(why, "the host's {} after {} cannot be read ({}), nor told where it is: {}", w.noun,
                                  after, why, to.error());
      }
      const bool lasts = lasting.seen(w.list, after, *to, ctx.clock().Monotonic());
      if (!held && lasts) {
        if (w.pass)
          if (auto err = w.pass(after, *to, why)) return err;
        if (w.moved)
          if (auto err = w.moved(*to)) return err;
      } else if (!held) {
        held = base::Error::Wrapf(why, "the host's {} {} cannot be read yet: {}", w.noun, *to, why);
      } else if (++noted > kMostNoted) {
        return held;
      }
      after = *to;
      cap = kPageSize;
      continue;
    }
    lasting.forget(w.list, after);
    const auto& items = page->GetItems();
    if (!held)
      if (auto err = w.take(items)) return err;
    const std::int64_t from = after;
    for (const auto& item : items) after = std::max(after, item.GetSeq());
    if (!held) {
      if (w.moved)
        if (auto err = w.moved(after)) return err;
      if (w.enough && w.enough()) return {};
    }
    Paging next = nextPage(page->GetMore(), items.size(), from, after);
    if (next == Paging::Stuck && w.stuck) w.stuck();
    if (next != Paging::Next) return held;
  }
}

}  // namespace feishu
