/*
 * Polls a condition on the caller's thread until it holds or a bound is reached, and words the
 * outcome as a gtest result. Two loops measure real time; the third moves a fake clock and sleeps
 * only to let woken tasks run. Each looks at the condition before its bound, so even a zero limit
 * gets one look.
 */
#include "testing/support/support.h"

#include <thread>

#include "base/format.h"

namespace testsupport {

::testing::AssertionResult Eventually(std::string_view what, const std::function<bool()>& cond,
                                      std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(2ms);
  }
  return ::testing::AssertionFailure() << "waited " << base::FormatDuration(limit) << " for " << what << ", in vain";
}

::testing::AssertionResult Never(std::string_view what, const std::function<bool()>& cond,
                                 std::chrono::milliseconds span) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Looked at once more after the span, so that all of it is covered.
    const auto now = std::chrono::steady_clock::now();
    // The time is taken before the look, so the last look begins at or after the end of the span.
    if (cond())
      return ::testing::AssertionFailure() << "happened after " << base::FormatDuration(now - start) << " of "
                                           << base::FormatDuration(span) << ": " << what;
    if (now - start >= span) break;
    std::this_thread::sleep_for(2ms);
  }
  return ::testing::AssertionSuccess() << "did not happen in " << base::FormatDuration(span) << ": " << what;
}

::testing::AssertionResult AdvanceUntil(std::string_view what, base::FakeClock& clock, base::Duration step,
                                        base::Duration limit, const std::function<bool()>& cond) {
  using namespace std::chrono_literals;
  // With a step of 250ms and a limit of 2s this looks nine times and advances eight. The step must
  // be positive, or moved never reaches the limit. A limit between steps is overshot: 300ms steps
  // against 1s move the clock 1.2s.
  for (base::Duration moved{};; moved += step) {
    if (cond())
      return ::testing::AssertionSuccess() << what << " after " << base::FormatDuration(moved) << " of clock time";
    if (moved >= limit) break;
    clock.Advance(step);
    std::this_thread::sleep_for(5ms);
  }
  return ::testing::AssertionFailure() << "moved the clock " << base::FormatDuration(limit) << " for " << what
                                       << ", in vain";
}

}  // namespace testsupport
