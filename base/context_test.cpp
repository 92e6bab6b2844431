/*
 * Checks how contexts end, by cancel, deadline or parent, and how Select picks among signals.
 * Where a task blocks on a FakeClock, WaitForTimers first confirms that its timer is set, and only
 * then does the test advance the clock or cancel. That order matters, because a timer set after
 * Advance would count from the later time and not fall due.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/signal.h"
#include "base/task_group.h"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Context, CancellationAndDeadlineAreToldApart) {
  FakeClock clock;
  auto root = Context::Background(clock);
  auto [a, cancelA] = WithCancel(root);
  auto [b, cancelB] = WithTimeout(root, 5s);
  auto [child, cancelChild] = WithCancel(b);  // inherits the deadline
  EXPECT_FALSE(a.Done());
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *b.Deadline());

  cancelA();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(a.Err().Is(Canceled()));
  EXPECT_FALSE(b.Done());

  // b's timer ends b, and b's callback list ends child within the same Advance, passing on b's
  // error.
  clock.Advance(5s);
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(b.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded())) << "a child ends with its parent's end";
  EXPECT_FALSE(root.Done());
}

TEST(Context, DetachedKeepsClockButNotEnd) {
  FakeClock clock;
  // The root is a temporary that is gone after this line; parent holds it weakly and ends by its
  // own cancel or timer.
  auto [parent, cancel] = WithTimeout(Context::Background(clock), 1s);
  Context detached = WithoutCancel(parent);
  EXPECT_EQ(&detached.clock(), &clock);
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  auto [own, c2] = WithTimeout(detached, 2s);
  clock.Advance(2s);
  EXPECT_TRUE(own.Err().Is(DeadlineExceeded()));
}

TEST(Context, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel(Error::New("stopped"));
  // The parent's list has already been run, so WithCancel ends the child before returning it, with
  // the parent's cause.
  auto [child, c] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Text(), "stopped");
}

TEST(Context, SleepRunsOnTheTestClockAndWakesOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::atomic<int> outcome{-1};
  TaskGroup tasks;
  tasks.Go([&, c = ctx] { outcome = c.Sleep(std::chrono::hours(24 * 30)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::hours(24 * 30));
  tasks.Wait();
  EXPECT_EQ(outcome, 1) << "a month passes in no real time";

  tasks.Go([&, c = ctx] { outcome = c.Sleep(1h) ? 1 : 0; });
  // The first timer left the map when it fired, so a count of 1 means that the second sleep has
  // begun.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  tasks.Wait();
  EXPECT_EQ(outcome, 0);
}

TEST(Signal, CapacityOneAndSelectOrder) {
  Signal a, b;
  a.Send();
  a.Send();  // absorbed by the pending one
  EXPECT_TRUE(a.TryReceive());
  EXPECT_FALSE(a.TryReceive());

  auto ctx = Context::Background();
  // b is sent first, yet a wins by its place in the list; the second Select gives 1 because b
  // stayed pending.
  b.Send();
  a.Send();
  EXPECT_EQ(Select(ctx, {&a, &b}), 0) << "earlier-listed signal wins";
  EXPECT_EQ(Select(ctx, {&a, &b}), 1);
}

TEST(Signal, SelectWakesOnSignalTimeoutOrEnd) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Signal a, b;
  std::atomic<int> got{100};
  TaskGroup tasks;

  tasks.Go([&, c = ctx] { got = Select(c, {&a, &b}, 30s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  b.Send();
  tasks.Wait();
  EXPECT_EQ(got, 1);

  tasks.Go([&, c = ctx] { got = Select(c, {&a, &b}, 30s); });
  // The first Select must have dropped its timer for this count to speak of the second one.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  tasks.Wait();
  EXPECT_EQ(got, kSelectTimeout);

  tasks.Go([&, c = ctx] { got = Select(c, {&a}); });
  // This Select is given no timeout whose timer could be counted, so a short real wait lets the
  // task block first.
  std::this_thread::sleep_for(10ms);
  cancel();
  tasks.Wait();
  EXPECT_EQ(got, kSelectDone);
}

TEST(Signal, RealClockTimeout) {
  Signal s;
  auto ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Select(ctx, {&s}, 20ms), kSelectTimeout);
  // t0 comes before Select, so the span covers the whole timeout, and the real clock does not run
  // a timer early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

}  // namespace
}  // namespace base
