#pragma once
// Cancellation contexts: an end (cancelled, or its deadline passed), a deadline, a parent whose end
// ends the child, and the clock that every wait under it uses.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// The two ends a context can have; compare with Error::Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct CtxState;
}

// Wakes one waiting thread; shared with the callbacks that wake it, so a late callback is harmless.
class Waiter {
 public:
  void Wake();
  // Wait blocks until Wake was called since the last Wait returned.
  void Wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Context {
 public:
  // A root context that never ends by itself.
  static Context Background(Clock& clock = SystemClock());

  bool Done() const;
  // Err is empty while the context lives, then Canceled() or DeadlineExceeded() (or the cause given
  // to the cancel function).
  Error Err() const;
  std::optional<Mono> Deadline() const;
  Clock& clock() const;

  // OnDone runs fn once when the context ends, at once when it has ended. Remove the callback when it
  // is no longer wanted; long-lived contexts would otherwise collect them.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

  // Sleep waits d on the context's clock; false when the context ended first.
  bool Sleep(Duration d) const;
  // Wait blocks until the context ends.
  void Wait() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Mono);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Ends its context when called or destroyed (with Canceled(), unless a cause is given).
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~CancelFunc() { (*this)(); }
  void operator()(const Error& cause = {}) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Mono);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Mono deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// WithoutCancel keeps the parent's clock but neither its end nor its deadline.
Context WithoutCancel(const Context& parent);

}  // namespace base
