// Setup checks of the Feishu app, and forgetting the binding on request.
#include "plugins/feishu/runner.h"

namespace feishu {

void Runner::checks(const base::Context& ctx) { ctx.Wait(); }

std::string Runner::check(const base::Context&, bool) { return ""; }

void Runner::relink() {}

bool Runner::bindAgain(const base::Context&) { return false; }

}  // namespace feishu
