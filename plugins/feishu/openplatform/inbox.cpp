#include "plugins/feishu/openplatform/inbox.h"

#include <atomic>
#include <optional>
#include <vector>

namespace openplatform {

struct Inbox::Event {
  std::string payload;
  base::Mono arrived;
  Ack ack;
  std::atomic<bool> acked{false};
};

Inbox::Inbox(const base::Context& ctx, std::shared_ptr<const Dispatcher> dispatcher, Reporter report, InboxOptions o)
    : life_(base::WithCancel(ctx)), dispatcher_(std::move(dispatcher)), report_(std::move(report)), opts_(o) {
  tasks_.Go([this] { work(); });
  tasks_.Go([this] { watch(); });
}

Inbox::~Inbox() {
  life_.second();
  tasks_.Wait();
}

void Inbox::acknowledge(const base::Context& ctx, Event& e, int code, const std::string& answer) {
  if (!e.acked.exchange(true)) e.ack(ctx, code, answer);
}

bool Inbox::Put(std::string payload, base::Mono arrived, Ack ack) {
  const base::Context& ctx = life_.first;
  if (ctx.Done()) return false;
  auto e = std::make_shared<Event>();
  e->payload = std::move(payload);
  e->arrived = arrived;
  e->ack = std::move(ack);
  if (!dispatcher_) {  // nothing handles events: each is taken and dropped
    acknowledge(ctx, *e, 200, "");
    return true;
  }
  if (dispatcher_->AnswerFirst(e->payload)) {
    {
      std::lock_guard l(mu_);
      if (queue_.size() < opts_.queue) {
        queue_.push_back(e);
        unacked_.push_back(e);
        e.reset();
      }
    }
    if (e) {
      report_.Warn(ctx, {"the event queue is full, an event is left for Feishu to deliver again"});
      return false;
    }
    queued_.Send();
    due_.Send();
    return true;
  }
  {
    std::lock_guard l(mu_);
    if (presses_ >= opts_.presses) {
      e.reset();
    } else {
      ++presses_;
    }
  }
  if (!e) {
    report_.Warn(ctx, {"too many button presses at once, one is left unanswered"});
    return false;
  }
  tasks_.Go([this, e] {
    const base::Context& c = life_.first;
    auto r = dispatcher_->Do(c, e->payload);
    if (!r) report_.Error(c, {r.error()});
    acknowledge(c, *e, r ? 200 : 500, r ? *r : std::string());
    std::lock_guard l(mu_);
    --presses_;
  });
  return true;
}

void Inbox::work() {
  const base::Context& ctx = life_.first;
  for (;;) {
    std::shared_ptr<Event> e;
    {
      std::lock_guard l(mu_);
      if (!queue_.empty()) {
        e = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!e) {
      if (!queued_.Wait(ctx)) return;
      continue;
    }
    if (auto r = dispatcher_->Do(ctx, e->payload); !r) report_.Error(ctx, {r.error()});
    // A handler cut short by the end of the run may not have done its work: without an
    // acknowledgement, Feishu delivers the event again.
    if (ctx.Done()) return;
    acknowledge(ctx, *e, 200, "");
  }
}

void Inbox::watch() {
  const base::Context& ctx = life_.first;
  base::Clock& clock = ctx.clock();
  while (!ctx.Done()) {
    std::optional<base::Mono> next;
    std::vector<std::shared_ptr<Event>> due;
    {
      std::lock_guard l(mu_);
      const base::Mono now = clock.Monotonic();
      // Events arrive in order, so their deadlines come in the order of the list.
      while (!unacked_.empty()) {
        auto& e = unacked_.front();
        if (!e->acked && e->arrived + opts_.ackBy > now) {
          next = e->arrived + opts_.ackBy;
          break;
        }
        if (!e->acked) due.push_back(e);
        unacked_.pop_front();
      }
    }
    for (auto& e : due) acknowledge(ctx, *e, 200, "");
    if (next)
      base::Select(ctx, {&due_}, *next - clock.Monotonic());
    else
      base::Select(ctx, {&due_});
  }
}

}  // namespace openplatform
