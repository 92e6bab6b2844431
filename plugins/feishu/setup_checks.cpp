/*
 * Runs the given check and hands its text to the status line, whose answer decides whether
 * anything is logged or reported.
 */
#include "plugins/feishu/setup_checks.h"

namespace feishu {

using namespace std::chrono_literals;

SetupChecks::SetupChecks(Check setup, StatusLine& status, base::Signal& relinked, base::Duration tick,
                         const base::Logger& log)
    : setup_(std::move(setup)), status_(status), relinked_(relinked), tick_(tick), log_(log) {}

void SetupChecks::checks(const base::Context& ctx) {
  if (!setup_) return;
  while (!ctx.Done()) {
    // With a 30 s tick this waits 30 s after a problem, otherwise 300 s, unless relinked_ fires
    // first.
    base::Select(ctx, {&relinked_}, problem_ ? tick_ : 10 * tick_);
    if (ctx.Done()) return;
    check(ctx, true);
  }
}

std::string SetupChecks::check(const base::Context& ctx, bool reportChange) {
  std::string text;
  if (setup_) {
    auto [c, cancel] = base::WithTimeout(ctx, 30s);
    text = setup_(c);
  }
  problem_ = !text.empty();
  // An unchanged text stops here, so repeated checks stay silent.
  if (!status_.setup(text)) return text;
  log_.Info("the setup checks", {{"pass", text.empty()}});
  if (reportChange) status_.report(ctx);
  return text;
}

void SetupChecks::relink() { relinked_.Send(); }

}  // namespace feishu
