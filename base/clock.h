#pragma once
// Time for everything that waits or stamps: real in the program, replaced in tests so that rules of
// hours, days and months run in milliseconds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

using Duration = std::chrono::nanoseconds;
using Mono = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;   // wall time, for stamps and calendar rules
  virtual Mono Monotonic() const = 0; // for deadlines and waits
  // Schedule runs fn once at or after `at`, on the clock's own thread. Callbacks must be short.
  virtual TimerId Schedule(Mono at, std::function<void()> fn) = 0;
  // Cancel drops a timer that has not fired yet; true when it was dropped.
  virtual bool Cancel(TimerId id) = 0;
};

// The real clock: one timer thread, started on first use, asleep while no timer is due.
class RealClock final : public Clock {
 public:
  RealClock() = default;
  ~RealClock() override;
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Mono Monotonic() const override { return std::chrono::steady_clock::now(); }
  TimerId Schedule(Mono at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

 private:
  void loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Mono, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// The process's real clock, made on first use and kept for the whole run.
Clock& SystemClock();

// A clock that moves only when the test says so. Advance fires every timer that falls due, in order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
  WallTime Now() const override;
  Mono Monotonic() const override;
  TimerId Schedule(Mono at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  void Advance(Duration d);
  // Pending tells how many timers wait; WaitForTimers blocks (in real time, at most `limit`) until at
  // least n do, so a test knows a task has reached its sleep before it moves the clock.
  std::size_t Pending() const;
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  WallTime wall0_;
  std::multimap<Mono, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_ = 1;
};

}  // namespace base
