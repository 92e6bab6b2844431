// The reply follower: reads the secretary's conversation and hands final replies to the display.
#include "plugins/feishu/runner.h"

namespace feishu {

void Runner::follow(const base::Context& ctx) {
  while (!ctx.Done()) {
    (void)followOnce(ctx);
    pause(ctx);
  }
}

base::Error Runner::followOnce(const base::Context&) { return {}; }

base::Error Runner::deliver(const base::Context&, const std::function<base::Error()>& send) { return send(); }

}  // namespace feishu
