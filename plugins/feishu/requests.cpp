// Request cards: the held requests of the sessions that need the person, as cards with buttons.
#include "plugins/feishu/runner.h"

namespace feishu {

void Runner::settle(const base::Context& ctx) { ctx.Wait(); }

void Runner::retryLater(const std::string& session) {
  std::lock_guard l(mu);
  retry.insert(session);
}

std::set<std::string> Runner::taken() {
  std::lock_guard l(mu);
  return std::exchange(retry, {});
}

std::string Runner::click(const base::Context&, const Click&) { return ""; }

}  // namespace feishu
