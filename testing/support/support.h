#pragma once
// Test helpers for every package: assertions on error values, and waiting for what another thread
// brings about.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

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

}  // namespace testsupport

// EXPECT_OK and ASSERT_OK take a base::Error or a base::Result and print the error's text.
#define EXPECT_OK(x) EXPECT_PRED_FORMAT1(::testsupport::IsOk, x)
#define ASSERT_OK(x) ASSERT_PRED_FORMAT1(::testsupport::IsOk, x)
