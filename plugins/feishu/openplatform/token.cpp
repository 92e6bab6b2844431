#include "plugins/feishu/openplatform/token.h"

#include <algorithm>
#include <chrono>

namespace openplatform {

namespace {

constexpr auto kMargin = std::chrono::minutes(3);
// Feishu's tokens live two hours: a life beyond a day is none Feishu gives.
constexpr std::int64_t kLongestLife = 24 * 3600;
// A token with a short life, or none, is still kept this long, so that not every call asks again;
// should it be dead already, the call's invalid-token code asks once more.
constexpr base::Duration kShortestKeep = std::chrono::seconds(30);

base::Duration keepFor(std::int64_t expire) {
  base::Duration life = std::chrono::seconds(std::clamp<std::int64_t>(expire, 0, kLongestLife));
  return std::max({base::Duration(life - kMargin), life / 2, kShortestKeep});
}

}  // namespace

struct TokenCache::Flight {
  Flight() : Flight(base::WithCancel(base::Context::Background())) {}
  explicit Flight(std::pair<base::Context, base::CancelFunc> p) : done(std::move(p.first)), finish(std::move(p.second)) {}
  base::Context done;  // ends when the request has an outcome
  base::CancelFunc finish;
  base::Result<TokenAnswer> result;
  bool callerEnded = false;  // the asking caller's context ended: others ask again themselves
};

base::Result<TokenAnswer> TokenCache::Get(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<Flight> f;
    bool mine = false;
    {
      std::lock_guard l(m_);
      if (!token_.empty() && ctx.clock().Monotonic() < until_) {
        TokenAnswer a;
        a.status = 200;
        a.token = token_;
        return a;
      }
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        mine = true;
      }
      f = flight_;
    }
    if (mine) {
      auto r = fetch_(ctx);
      std::lock_guard l(m_);
      if (r && r->code == 0 && !r->token.empty()) {
        token_ = r->token;
        until_ = ctx.clock().Monotonic() + keepFor(r->expire);
      }
      f->result = r;
      f->callerEnded = !r && ctx.Done();
      flight_.reset();
      f->finish();
      return r;
    }
    // Wait for the flight or for our own end, whichever comes first.
    auto w = std::make_shared<base::Waiter>();
    auto a = ctx.OnDone([w] { w->Wake(); });
    auto b = f->done.OnDone([w] { w->Wake(); });
    while (!ctx.Done() && !f->done.Done()) w->Wait();
    ctx.RemoveOnDone(a);
    f->done.RemoveOnDone(b);
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::lock_guard l(m_);
    if (!f->callerEnded) return f->result;
  }
}

void TokenCache::Drop(const std::string& token) {
  std::lock_guard l(m_);
  if (token_ == token) token_.clear();
}

}  // namespace openplatform
