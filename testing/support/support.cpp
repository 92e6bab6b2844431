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

}  // namespace testsupport
