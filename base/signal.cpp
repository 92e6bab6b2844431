/*
 * Implements a signal that collapses repeated sends into one flag, and a wait over several such
 * signals. A sender sets the flag and wakes the registered waiters; a wake-up carries no reason,
 * so Select looks at the flags, the context and the timer again after each one.
 */
#include "base/signal.h"

#include <algorithm>
#include <atomic>

namespace base {

void Signal::Send() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard l(m_);
    pending_ = true;
    wake = waiters_;
  }
  // Runs on a copy, after the lock is released, so Wake is never called under m_.
  for (auto& w : wake) w->Wake();
}

bool Signal::TryReceive() {
  std::lock_guard l(m_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::Wait(const Context& ctx) { return Select(ctx, {this}) == 0; }

void Signal::attach(const std::shared_ptr<Waiter>& w) {
  std::lock_guard l(m_);
  waiters_.push_back(w);
}

void Signal::detach(const std::shared_ptr<Waiter>& w) {
  std::lock_guard l(m_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Select(const Context& ctx, std::initializer_list<Signal*> signals, std::optional<Duration> timeout) {
  auto w = std::make_shared<Waiter>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Registered before the flags are first read, so a Send after that read still finds w.
  for (auto* s : signals) s->attach(w);
  auto doneId = ctx.OnDone([w] { w->Wake(); });
  std::optional<TimerId> timer;
  if (timeout)
    timer = ctx.clock().Schedule(ctx.clock().Monotonic() + *timeout, [w, fired] {
      fired->store(true);
      w->Wake();
    });
  int result;
  for (;;) {
    int i = 0, got = -1;
    // Signals come before the context and the timer, so a pending one wins over both; later ones
    // stay pending.
    for (auto* s : signals) {
      if (s->TryReceive()) {
        got = i;
        break;
      }
      ++i;
    }
    if (got >= 0) {
      result = got;
      break;
    }
    if (ctx.Done()) {
      result = kSelectDone;
      break;
    }
    if (fired->load()) {
      result = kSelectTimeout;
      break;
    }
    w->Wait();
  }
  for (auto* s : signals) s->detach(w);
  ctx.RemoveOnDone(doneId);
  if (timer) ctx.clock().Cancel(*timer);
  return result;
}

}  // namespace base
