/*
 * Takes in events, journals those that are answered first, and passes them to the dispatcher in
 * order. Put sorts payloads by the dispatcher's Look: such events wait in arrived_ for the write
 * task, which journals them in batches, queues them for the work task and acknowledges them. Other
 * payloads are handled in a task of their own and acknowledged with the result. mu_ guards both
 * queues and the count of running presses. MemoryJournal serves when the options bring no journal.
 */
#include "plugins/feishu/openplatform/inbox.h"

#include <optional>
#include <utility>
#include <unordered_set>

namespace openplatform {

namespace {
constexpr base::Duration kOverSaidEvery = std::chrono::minutes(1);
}  // namespace

// Gives one answer for each event, at the same index, which write relies on. Keys are known only
// while their entry is held: after Done the same key counts as new.
base::Result<std::vector<Journal::Answer>> MemoryJournal::Add(std::span<const Event> events) {
  std::lock_guard l(mu_);
  std::unordered_set<std::string> held;
  for (const auto& [id, e] : entries_)
    if (!e.key.empty()) held.insert(e.key);
  std::vector<Answer> out;
  bool full = false;
  for (const auto& e : events) {
    if (!e.key.empty() && held.contains(e.key)) {
      out.push_back({Taken::Held, 0});
      continue;
    }
    // With room for one more, three new events get Added, Full and Full. A duplicate is still
    // answered Held when there is no room.
    full = full || entries_.size() >= max_;
    if (full) {
      out.push_back({Taken::Full, 0});
      continue;
    }
    std::uint64_t id = next_++;
    entries_.emplace(id, e);
    // Added at once, so that a second event with this key in the same batch is found as well.
    if (!e.key.empty()) held.insert(e.key);
    out.push_back({Taken::Added, id});
  }
  return out;
}

std::vector<Journal::Entry> MemoryJournal::Pending() {
  std::lock_guard l(mu_);
  std::vector<Entry> out;
  for (const auto& [id, e] : entries_) out.push_back({id, e.payload});
  return out;
}

void MemoryJournal::Done(std::uint64_t id) {
  std::lock_guard l(mu_);
  entries_.erase(id);
}

Inbox::Inbox(const base::Context& ctx, std::shared_ptr<const Dispatcher> dispatcher, Reporter report, InboxOptions o)
    : life_(base::WithCancel(ctx)),
      dispatcher_(std::move(dispatcher)),
      report_(std::move(report)),
      opts_(o),
      journal_(o.journal ? o.journal : std::make_shared<MemoryJournal>()) {
  if (!dispatcher_) return;
  // What an earlier run left goes first, in its order.
  for (auto& e : journal_->Pending()) entries_.push_back(std::move(e));
  tasks_.Go([this] { write(); });
  tasks_.Go([this] { work(); });
}

Inbox::~Inbox() {
  // The cancel must come first: write and work leave their loops only when the context ends, so
  // Wait would not return without it.
  life_.second();
  tasks_.Wait();
}

// False means that the payload was not taken and ack will not be called. True does not promise an
// ack: the journal may still turn the event away later.
bool Inbox::Put(std::string payload, Ack ack) {
  const base::Context& ctx = life_.first;
  if (ctx.Done()) return false;
  if (!dispatcher_) {  // nothing handles events: each is taken and dropped
    ack(ctx, 200, "");
    return true;
  }
  auto look = dispatcher_->Look(payload);
  if (look.answerFirst) {
    bool taken = false;
    {
      std::lock_guard l(mu_);
      if (arrived_.size() < opts_.arriving) {
        arrived_.push_back({{std::move(look.key), std::move(payload), std::move(look.sender)}, std::move(ack)});
        taken = true;
      }
    }
    if (!taken) {
      report_.Warn(ctx, {"too many events wait for the journal, one is left for Feishu to deliver again"});
      return false;
    }
    arrivedSig_.Send();
    return true;
  }
  bool room = false;
  {
    std::lock_guard l(mu_);
    // The place is taken before the task starts and given back after its ack, so the count covers
    // every press still in hand.
    if (presses_ < opts_.presses) {
      ++presses_;
      room = true;
    }
  }
  if (!room) {
    report_.Warn(ctx, {"too many button presses at once, one is left unanswered"});
    return false;
  }
  tasks_.Go([this, payload = std::move(payload), ack = std::move(ack)] {
    const base::Context& c = life_.first;
    auto r = dispatcher_->Do(c, payload);
    if (!r) report_.Error(c, {r.error()});
    ack(c, r ? 200 : 500, r ? *r : std::string());
    std::lock_guard l(mu_);
    --presses_;
  });
  return true;
}

void Inbox::write() {
  const base::Context& ctx = life_.first;
  while (arrivedSig_.Wait(ctx)) {
    std::vector<Arrival> batch;
    {
      std::lock_guard l(mu_);
      // The swap empties the queue in one step, so Put is not held up while the journal works. A
      // later wake-up may then find nothing, hence the check below.
      batch.swap(arrived_);
    }
    if (batch.empty()) continue;
    std::vector<Journal::Event> events;
    events.reserve(batch.size());
    // The payloads and keys move out, while the acks stay in batch under the same index.
    for (auto& a : batch) events.push_back(std::move(a.event));
    auto answers = journal_->Add(events);
    // What the journal could read only now goes before what arrived since.
    if (auto late = journal_->Loaded(); !late.empty()) {
      {
        std::lock_guard l(mu_);
        for (auto& e : late) entries_.push_back(std::move(e));
      }
      kept_.Send();
    }
    if (!answers) {
      report_.Warn(ctx, {"the journal did not take ", static_cast<std::int64_t>(batch.size()),
                         " events, left for Feishu to deliver again, ", answers.error()});
      continue;
    }
    std::size_t full = 0, over = 0;
    {
      std::lock_guard l(mu_);
      for (std::size_t i = 0; i < batch.size(); ++i)
        if ((*answers)[i].taken == Journal::Taken::Added)
          entries_.push_back({(*answers)[i].id, std::move(events[i].payload)});
    }
    kept_.Send();
    // An event that was already held is acknowledged like an added one, since the journal has it.
    // Full and Over get no ack.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if ((*answers)[i].taken == Journal::Taken::Full)
        ++full;
      else if ((*answers)[i].taken == Journal::Taken::Over)
        ++over;
      else
        batch[i].ack(ctx, 200, "");
    }
    if (full)
      report_.Warn(ctx, {"the journal is full, ", static_cast<std::int64_t>(full),
                         " events are left for Feishu to deliver again"});
    // Strangers can send without end: said once in a while, not once a batch.
    over_ += over;
    // The count carries over between batches: 5 and then 3 within a minute of the last report are
    // later told as 8.
    if (over_ && ctx.clock().Now() - overSaid_ >= kOverSaidEvery) {
      report_.Warn(ctx, {static_cast<std::int64_t>(over_),
                         " events beyond their senders' share of the journal, left for Feishu"});
      over_ = 0;
      overSaid_ = ctx.clock().Now();
    }
  }
}

void Inbox::work() {
  const base::Context& ctx = life_.first;
  bool waiting = false;  // the head entry's handler said NotYet
  for (;;) {
    std::optional<Journal::Entry> e;
    {
      // Held only to take the head, so that events can be queued while the handler runs.
      std::lock_guard l(mu_);
      if (!entries_.empty()) {
        e = std::move(entries_.front());
        entries_.pop_front();
      }
    }
    if (!e) {
      if (!kept_.Wait(ctx)) return;
      continue;
    }
    auto r = dispatcher_->Do(ctx, e->payload);
    if (!r && r.error().Is(NotYet())) {
      // It stays at the head, so that what arrived after it is not handled before it.
      if (!std::exchange(waiting, true)) report_.Warn(ctx, {"an event waits to be handled: ", r.error()});
      {
        std::lock_guard l(mu_);
        // The write task only appends, so putting the entry back in front restores the order.
        entries_.push_front(std::move(*e));
      }
      if (!ctx.Sleep(opts_.again)) return;
      continue;
    }
    waiting = false;
    if (!r) report_.Error(ctx, {r.error()});
    // A handler cut short by the end of the run may not have done its work: the entry stays, and
    // the next run hands it on again.
    if (ctx.Done()) return;
    // Reached after a handler error too: such an event is reported above and not tried again.
    journal_->Done(e->id);
  }
}

}  // namespace openplatform
