#pragma once
// The follower's single steps, for its own tests: one follow pass, and one send under its retry.
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/follower.h"

namespace feishu {

struct FollowerSteps {
  static base::Error followOnce(Follower& f, const base::Context& ctx) { return f.followOnce(ctx); }
  static base::Error deliver(Follower& f, const base::Context& ctx, const std::function<base::Error()>& send) {
    return f.deliver(ctx, send);
  }
};

}  // namespace feishu
