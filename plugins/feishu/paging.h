#pragma once
// Walking a host list page by page after a sequence number, as the follower and the request cards
// read the turns, messages and requests of a session: the size of the pages a slow host is asked
// for, one page read under its deadline, and what a record that never reads costs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Lasting tells a record that never reads from a passing fault. A walk that cannot read the one
// record after a number finds that record's own number and notes it with `seen`; the record is
// passed over only once a search at least `wait` later found the same one, and a read after the
// number that works forgets it.
class Lasting {
 public:
  explicit Lasting(base::Duration wait) : wait_(wait) {}

  // seen notes that in `list` the record after `from` is the one numbered `at`, which does not
  // read; true once that has held for `wait`.
  bool seen(const std::string& list, std::int64_t from, std::int64_t at, base::Mono now);
  // tell is true only the first time it is asked of a record known to last: the log names it once.
  bool tell(const std::string& list, std::int64_t from);
  // forget: the record after `from` read.
  void forget(const std::string& list, std::int64_t from) { sightings_.erase({list, from}); }

 private:
  struct Sighting {
    std::int64_t at = 0;
    base::Mono since{};
    bool told = false;
  };
  base::Duration wait_;
  std::map<std::pair<std::string, std::int64_t>, Sighting> sightings_;
};

// How the one record after a number reads: it reads (or there is none), or it does not decode.
// Any other failure of the host is the error.
enum class Probe { Reads, Unreadable };
using ProbeAfter = std::function<base::Result<Probe>(std::int64_t after)>;

// unreadableRun finds where the run of records that do not read ends, given that the record after
// `from` does not: the number c above `from` where the record after c - 1 does not read and the one
// after c does. It steps up from `from` in strides that double, then halves the last stride, so a
// gap of any length costs a few reads. `reads`, when given, is a number above `from` after which
// the record is known to read (the list's last record). A host that gives no such number, or any
// other failure, is the error.
base::Result<std::int64_t> unreadableRun(std::int64_t from, std::optional<std::int64_t> reads, const ProbeAfter& after);

// probeOf is what one read of the single record after a number tells.
template <class Page>
base::Result<Probe> probeOf(const base::Result<Page>& page) {
  if (page) return Probe::Reads;
  if (unreadable(page.error())) return Probe::Unreadable;
  return base::Fail(page.error());
}

}  // namespace feishu
