#pragma once
// The follower's single steps, for its own unit and tests: one follow pass, one send under its retry,
// and the tests a host message meets.
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/follower.h"

namespace feishu {

// The sentinel that `deliver` wraps when it gives up, so that `follow` stops following.
const base::Error& errForwardingStopped();  // "forwarding stopped"

struct FollowerSteps {
  static bool final(const api::Message& m) { return Follower::final(m); }
  static bool before(std::string_view a, std::string_view b) { return Follower::before(a, b); }
  static bool fresh(std::string_view t, base::WallTime now) { return Follower::fresh(t, now); }
  static base::Error followOnce(Follower& f, const base::Context& ctx) { return f.followOnce(ctx); }
  static base::Error deliver(Follower& f, const base::Context& ctx, const std::function<base::Error()>& send) {
    return f.deliver(ctx, send);
  }
};

}  // namespace feishu
