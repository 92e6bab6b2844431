#pragma once
// Test helpers for every package: assertions on error values, and waiting for what another thread
// brings about, or must not. Temporary folders are in tempdir.h, which needs no gtest.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace testsupport {

inline ::testing::AssertionResult IsOk(const char* expr, const base::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const std::expected<T, base::Error>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().Text();
}

// Eventually checks cond every few milliseconds of real time until it holds, for at most limit; a
// failure names what it waited for. For what other threads bring about, not for timers: those are
// the test clock's.
::testing::AssertionResult Eventually(std::string_view what, const std::function<bool()>& cond,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Never checks cond every few milliseconds of real time for the whole span and fails, naming what
// happened, as soon as it holds: for what other threads must not bring about. span is the time they
// would take to do it.
::testing::AssertionResult Never(std::string_view what, const std::function<bool()>& cond,
                                 std::chrono::milliseconds span);

// AdvanceUntil moves a test clock by step, with a few milliseconds of real time after each step for
// the tasks it wakes, until cond holds, for at most limit of the clock's time. Small steps, since a
// task may set its timer a little after the test looks, and one big step would pass it by. Either
// result names what it waited for, so that EXPECT_FALSE(AdvanceUntil(...)) reads too.
::testing::AssertionResult AdvanceUntil(std::string_view what, base::FakeClock& clock, base::Duration step,
                                        base::Duration limit, const std::function<bool()>& cond);

}  // namespace testsupport

// EXPECT_OK and ASSERT_OK take a base::Error or a base::Result and print the error's text.
#define EXPECT_OK(x) EXPECT_PRED_FORMAT1(::testsupport::IsOk, x)
#define ASSERT_OK(x) ASSERT_PRED_FORMAT1(::testsupport::IsOk, x)
