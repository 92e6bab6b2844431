/*
 * Runs callbacks at set times, on two clocks that keep their timers in a multimap ordered by due
 * time. The real clock has one thread that sleeps until the earliest entry, and Schedule wakes it
 * to look again; the fake one fires waiting entries inside Advance, on the caller's thread. In
 * both, m_ guards the timers and is released around each callback, so a callback may schedule or
 * cancel timers itself.
 */
#include "base/clock.h"

#include <vector>

namespace base {

RealClock::~RealClock() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // A callback already running finishes before join returns; timers still waiting are dropped
  // unrun.
  if (thread_.joinable()) thread_.join();
}

TimerId RealClock::Schedule(Mono at, std::function<void()> fn) {
  std::lock_guard l(m_);
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  TimerId id = next_++;
  timers_.emplace(at, std::pair{id, std::move(fn)});
  cv_.notify_all();
  return id;
}

// An entry leaves the map before its callback runs, so false can also mean that the callback is
// running right now.
bool RealClock::Cancel(TimerId id) {
  std::lock_guard l(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  return false;
}

void RealClock::loop() {
  std::unique_lock l(m_);
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto it = timers_.begin();
    if (Mono at = it->first; at > std::chrono::steady_clock::now()) {
      cv_.wait_until(l, at);  // a copy: Cancel may erase the entry while we wait
      continue;
    }
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    l.unlock();
    fn();
    l.lock();
  }
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // kept to the end of the process on purpose
  return *clock;
}

FakeClock::FakeClock(WallTime start) : wall0_(start) {}

WallTime FakeClock::Now() const {
  std::lock_guard l(m_);
  return wall0_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

Mono FakeClock::Monotonic() const {
  std::lock_guard l(m_);
  return Mono(std::chrono::duration_cast<Mono::duration>(std::chrono::hours(1) + offset_));
}

TimerId FakeClock::Schedule(Mono at, std::function<void()> fn) {
  std::unique_lock l(m_);
  TimerId id = next_++;
  Mono now(std::chrono::duration_cast<Mono::duration>(std::chrono::hours(1) + offset_));
  // A due time already reached runs fn here, before Schedule returns, so the caller must not hold
  // a lock that fn takes.
  if (at <= now) {
    l.unlock();
    fn();
    return id;
  }
  timers_.emplace(at, std::pair{id, std::move(fn)});
  cv_.notify_all();
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard l(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      cv_.notify_all();
      return true;
    }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock l(m_);
  Mono target(std::chrono::duration_cast<Mono::duration>(std::chrono::hours(1) + offset_ + d));
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto it = timers_.begin();
    // The clock stands at each timer's own due time while it fires. From offset 0, Advance(10s)
    // with a timer at 1h+4s sets offset_ to 4 s; if that callback schedules another at 1h+8s, it
    // fires in the same call, and offset_ ends at 10 s.
    offset_ = std::chrono::duration_cast<Duration>(it->first.time_since_epoch()) - std::chrono::hours(1);
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    l.unlock();
    fn();
    l.lock();
  }
  offset_ = std::chrono::duration_cast<Duration>(target.time_since_epoch()) - std::chrono::hours(1);
  cv_.notify_all();
}

std::size_t FakeClock::Pending() const {
  std::lock_guard l(m_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, limit, [&] { return timers_.size() >= n; });
}

}  // namespace base
