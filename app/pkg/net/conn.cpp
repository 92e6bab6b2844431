/*
 * Runs a connection's operations either on the thread that waits for them or, after Spawn, on its
 * own I/O thread. The spawned flag chooses the path in waiting, closing and stopping.
 */
#include "app/pkg/net/conn.h"

#include "app/pkg/net/internal/conn.h"

namespace net {

Conn::Conn() : core_(std::make_shared<internal::Core>()) {}

Conn::~Conn() { Stop(); }

asio::ip::tcp::resolver& ResolverOf(Conn& c) {
  internal::Core& core = internal::CoreOf(c);
  if (!core.resolver) core.resolver.emplace(core.ioc);
  return *core.resolver;
}

// Once spawned, the I/O thread runs the handlers and this one only sleeps; otherwise it runs them
// itself, one at a time, until its step is done.
void internal::Core::wait(StepState& st) {
  if (spawned) {
    while (!st.done) st.waiter->Wait();
    return;
  }
  while (!st.done) {
    if (ioc.stopped()) ioc.restart();
    // Without work left the handler can never run.
    if (ioc.run_one() == 0 && !st.done) {
      st.ec = asio::error::operation_aborted;
      return;
    }
  }
}

void Conn::Spawn() {
  if (core_->spawned) return;
  core_->spawned = true;
  core_->ioc.restart();  // a step may have left it stopped, out of work
  // Keeps run() from returning while no operation is pending.
  core_->work.emplace(core_->ioc.get_executor());
  io_.Go([c = core_.get()] { c->ioc.run(); });
}

void Conn::Close() {
  if (!core_->spawned) {
    core_->closeNow();
    return;
  }
  // Posted, so that the socket is closed on the thread that runs its handlers.
  asio::post(core_->ioc, [c = core_.get()] { c->closeNow(); });
}

void Conn::Stop() {
  if (!core_->spawned) {
    core_->closeNow();
    return;
  }
  asio::post(core_->ioc, [c = core_.get()] {
    c->closeNow();
    c->ioc.stop();
  });
  core_->work.reset();
  // Must come before the flag is cleared: until then the I/O thread may still use the core.
  io_.Wait();
  core_->spawned = false;
}

std::string Why(const base::Context& ctx, const ErrorCode& ec) {
  if (ctx.Done()) return ctx.Err().Text();
  return ec.message();
}

}  // namespace net
