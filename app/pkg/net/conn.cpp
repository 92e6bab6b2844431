#include "app/pkg/net/conn.h"

namespace net {

asio::ip::tcp::resolver& Conn::resolver() {
  if (!core_->resolver) core_->resolver.emplace(core_->ioc);
  return *core_->resolver;
}

void Conn::wait(detail::StepState& st) {
  if (spawned_) {
    while (!st.done) st.waiter->Wait();
    return;
  }
  while (!st.done) {
    if (core_->ioc.stopped()) core_->ioc.restart();
    // Without work left the handler can never run.
    if (core_->ioc.run_one() == 0 && !st.done) {
      st.ec = asio::error::operation_aborted;
      return;
    }
  }
}

void Conn::Spawn() {
  if (spawned_) return;
  spawned_ = true;
  core_->ioc.restart();  // a step may have left it stopped, out of work
  work_.emplace(core_->ioc.get_executor());
  io_.Go([c = core_.get()] { c->ioc.run(); });
}

void Conn::Close() {
  if (!spawned_) {
    core_->closeNow();
    return;
  }
  asio::post(core_->ioc, [c = core_.get()] { c->closeNow(); });
}

void Conn::Stop() {
  if (!spawned_) {
    core_->closeNow();
    return;
  }
  asio::post(core_->ioc, [c = core_.get()] {
    c->closeNow();
    c->ioc.stop();
  });
  work_.reset();
  io_.Wait();
  spawned_ = false;
}

std::string Why(const base::Context& ctx, const ErrorCode& ec) {
  if (ctx.Done()) return ctx.Err().Text();
  return ec.message();
}

}  // namespace net
