#pragma once
// Where the long connection hands its events on, and when it acknowledges them. Feishu delivers an
// event again until it is acknowledged (within 3 s), and never again once it is; so a message or a
// read receipt is acknowledged only once it is kept in a journal that outlives the run, and leaves
// the journal only once its handler finished.
//
// Messages and read receipts that arrive together are added to the journal with one write, and each
// is acknowledged as soon as that write is done (at once when the journal already holds it: a
// delivery again). One worker hands the journal's entries to the handler in the order they arrived,
// the ones left from an earlier run first. An event the journal cannot take (full, or unwritable) is
// not acknowledged, so that Feishu delivers it again later. Button presses run beside the journal,
// a few at a time, each acknowledged with its handler's answer, which is the press's reply.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/events.h"
#include "plugins/feishu/openplatform/log.h"

namespace openplatform {

// Journal keeps the events taken until their handling finished.
class Journal {
 public:
  struct Event {
    std::string key;  // what a delivery again shares with the first (empty: none)
    std::string payload;
    std::string sender{};  // whom it comes from, when it names someone
  };
  struct Entry {
    std::uint64_t id = 0;
    std::string payload;
  };
  // Held: an entry with the same key is there already. Over: the journal keeps no more of its
  // sender's for now (a journal may give each sender a share), though it is not full.
  enum class Taken { Added, Held, Full, Over };
  struct Answer {
    Taken taken = Taken::Full;
    std::uint64_t id = 0;  // the new entry's, when Added
  };

  virtual ~Journal() = default;
  // Add keeps events that arrived together, in their order; it returns once they are as safe as the
  // journal makes them, with one answer for each. An error: none was kept. Once one event finds the
  // journal full, so do the ones after it, so that none overtakes it.
  virtual base::Result<std::vector<Answer>> Add(std::span<const Event> events) = 0;
  // Pending gives the entries not done yet, oldest first.
  virtual std::vector<Entry> Pending() = 0;
  // Loaded gives, once, the entries a journal read only after Pending was asked (its first read
  // failed), oldest first: they go before the ones added since.
  virtual std::vector<Entry> Loaded() { return {}; }
  // Done drops an entry whose handling finished. An entry whose drop is lost is handled again, which
  // is why a handler must be safe to run twice.
  virtual void Done(std::uint64_t id) = 0;
};

// MemoryJournal keeps its entries for as long as it lives: for callers without a place to keep them.
class MemoryJournal final : public Journal {
 public:
  explicit MemoryJournal(std::size_t maxEntries = 10000) : max_(maxEntries) {}
  base::Result<std::vector<Answer>> Add(std::span<const Event> events) override;
  std::vector<Entry> Pending() override;
  void Done(std::uint64_t id) override;

 private:
  const std::size_t max_;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Event> entries_;
};

struct InboxOptions {
  std::size_t presses = 8;           // button presses handled at once
  std::size_t arriving = 1024;       // events waiting for their write to the journal
  std::shared_ptr<Journal> journal;  // none: a MemoryJournal of the inbox's own
  base::Duration again = std::chrono::seconds(2);  // before an event whose handler said NotYet is offered again
};

class Inbox {
 public:
  // Ack writes the acknowledgement of one event: its code (200, or 500 when a press's handler
  // failed) and the handler's JSON answer, empty for none.
  using Ack = std::function<void(const base::Context&, int code, const std::string& answer)>;

  // The worker and the handlers run on ctx; the inbox ends them and waits for them when it goes.
  Inbox(const base::Context& ctx, std::shared_ptr<const Dispatcher> dispatcher, Reporter report, InboxOptions o = {});
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Put hands on one event; false when it was not taken (and so not acknowledged).
  bool Put(std::string payload, Ack ack);

 private:
  struct Arrival {
    Journal::Event event;
    Ack ack;
  };
  void write();
  void work();

  std::pair<base::Context, base::CancelFunc> life_;  // ends with the inbox
  const std::shared_ptr<const Dispatcher> dispatcher_;
  const Reporter report_;
  const InboxOptions opts_;
  const std::shared_ptr<Journal> journal_;

  std::mutex mu_;
  std::vector<Arrival> arrived_;        // for the writer, oldest first
  std::deque<Journal::Entry> entries_;  // for the worker, oldest first
  std::size_t presses_ = 0;             // button presses being handled
  base::Signal arrivedSig_;             // wakes the writer
  base::Signal kept_;                   // wakes the worker
  std::size_t over_ = 0;                // events beyond their senders' share, not said yet (the writer's)
  base::WallTime overSaid_{};
  base::TaskGroup tasks_;               // last: joined first
};

}  // namespace openplatform
