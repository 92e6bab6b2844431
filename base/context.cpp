/*
 * Ends a tree of contexts from the top down. A context shares one CtxState with its cancel
 * function; a child puts a callback into its parent's list, and end moves that list out and runs
 * it, which ends the children in turn. The first end wins and fixes the error. Links between
 * parent and child are weak, so neither keeps the other alive.
 */
#include "base/context.h"

#include <map>
#include <vector>

namespace base {

// Error::Is compares nodes and not texts, so this sentinel must be made only once.
const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

void Waiter::Wake() {
  std::lock_guard l(m_);
  woken_ = true;
  cv_.notify_all();
}

void Waiter::Wait() {
  std::unique_lock l(m_);
  // The flag keeps a Wake that comes before Wait, and several Wakes in a row count as one.
  cv_.wait(l, [&] { return woken_; });
  woken_ = false;
}

namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  explicit CtxState(Clock& c) : clock(&c) {}
  ~CtxState() {
    if (timer) clock->Cancel(*timer);
    if (auto p = parent.lock(); p && parentHook) p->remove(*parentHook);
  }

  void end(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> run;
    std::optional<TimerId> t;
    std::shared_ptr<CtxState> p;
    std::optional<std::uint64_t> hook;
    {
      // Everything to undo is taken out under the lock and used after it: the clock, the parent
      // and the callbacks take locks of their own, and a callback may ask this same context
      // whether it is done.
      std::lock_guard l(m);
      if (done) return;
      done = true;
      err = why;
      run.swap(callbacks);
      t = timer;
      timer.reset();
      p = parent.lock();
      hook = parentHook;
      parentHook.reset();
    }
    if (t) clock->Cancel(*t);
    if (p && hook) p->remove(*hook);
    for (auto& [id, fn] : run) fn();
  }

  std::uint64_t add(std::function<void()> fn) {
    std::unique_lock l(m);
    std::uint64_t id = nextId++;
    // An ended context has already given up its list, so fn would never run from there. It runs
    // now, outside the lock, and the returned id names nothing to remove.
    if (done) {
      l.unlock();
      fn();
      return id;
    }
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard l(m);
    callbacks.erase(id);
  }

  std::mutex m;
  Clock* clock;
  bool done = false;
  Error err;
  std::optional<Mono> deadline;
  std::optional<TimerId> timer;
  std::weak_ptr<CtxState> parent;
  std::optional<std::uint64_t> parentHook;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
};

}  // namespace detail

using detail::CtxState;

Context Context::Background(Clock& clock) { return Context(std::make_shared<CtxState>(clock)); }

bool Context::Done() const {
  std::lock_guard l(s_->m);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard l(s_->m);
  return s_->err;
}

std::optional<Mono> Context::Deadline() const {
  std::lock_guard l(s_->m);
  return s_->deadline;
}

Clock& Context::clock() const { return *s_->clock; }

std::uint64_t Context::OnDone(std::function<void()> fn) const { return s_->add(std::move(fn)); }

void Context::RemoveOnDone(std::uint64_t id) const { s_->remove(id); }

bool Context::Sleep(Duration d) const {
  // Shared with both callbacks, since either may still be running after Sleep has returned.
  auto w = std::make_shared<Waiter>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto id = OnDone([w] { w->Wake(); });
  auto t = s_->clock->Schedule(s_->clock->Monotonic() + d, [w, fired] {
    fired->store(true);
    w->Wake();
  });
  while (!fired->load() && !Done()) w->Wait();
  RemoveOnDone(id);
  s_->clock->Cancel(t);
  // When the timer fired and the context ended as well, the end wins.
  return fired->load() && !Done();
}

void Context::Wait() const {
  auto w = std::make_shared<Waiter>();
  auto id = OnDone([w] { w->Wake(); });
  while (!Done()) w->Wait();
  RemoveOnDone(id);
}

void CancelFunc::operator()(const Error& cause) const {
  // A default-made or moved-from function has no state and does nothing. The destructor comes
  // through here too; on a context that already hit its deadline, end returns early and the error
  // stays.
  if (s_) s_->end(cause ? cause : Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<CtxState>(*parent.s_->clock);
  s->deadline = parent.Deadline();
  s->parent = parent.s_;
  std::weak_ptr<CtxState> weak = s;
  // Weak pointers keep the parent's list from holding the child, or the parent itself, alive. With
  // an ended parent, add runs this at once and the child is returned already ended.
  s->parentHook = parent.s_->add([weak, p = std::weak_ptr<CtxState>(parent.s_)] {
    auto child = weak.lock();
    auto par = p.lock();
    if (child) child->end(par ? [&] { std::lock_guard l(par->m); return par->err; }() : Canceled());
  });
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Mono deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  bool sooner = false;
  {
    std::lock_guard l(s->m);
    // Only an earlier deadline needs a timer. Under a parent due in 5 s, a child asking for 10 s
    // keeps the 5 s and ends through its parent.
    if (!s->done && (!s->deadline || deadline < *s->deadline)) {
      s->deadline = deadline;
      sooner = true;
    }
  }
  if (sooner) {
    std::weak_ptr<CtxState> weak = s;
    // m must be free here: a fake clock runs a callback that is already due inside Schedule, and
    // end locks m. In that case done is set by the time the id arrives, and the id is not kept.
    auto id = s->clock->Schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->end(DeadlineExceeded());
    });
    std::lock_guard l(s->m);
    if (!s->done) s->timer = id;
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, parent.clock().Monotonic() + d);
}

Context WithoutCancel(const Context& parent) { return Context(std::make_shared<CtxState>(*parent.s_->clock)); }

}  // namespace base
