#pragma once
// A channel of capacity one that carries no value: Send never blocks, and a pending signal absorbs
// the next one. Select waits for the first of several signals, a timeout or a context's end.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace base {

class Signal {
 public:
  void Send();
  bool TryReceive();
  // Wait receives the signal; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  friend int Select(const Context&, std::initializer_list<Signal*>, std::optional<Duration>);
  void attach(const std::shared_ptr<Waiter>& w);
  void detach(const std::shared_ptr<Waiter>& w);
  std::mutex m_;
  bool pending_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectDone = -2;

// Select returns the index of the first signal received (earlier-listed ones win when several are
// pending), kSelectTimeout when `timeout` passed first, or kSelectDone when the context ended.
int Select(const Context& ctx, std::initializer_list<Signal*> signals, std::optional<Duration> timeout = {});

}  // namespace base
