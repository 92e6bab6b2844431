// The reply follower: reads the secretary's conversation after the stored cursor and hands every
// final reply not posted yet to the display, one at a time and in the conversation's order.
#include <algorithm>

#include "plugins/feishu/display.h"
#include "plugins/feishu/runner.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

constexpr std::int32_t kPage = 200;
constexpr base::Duration kDeliverFor = 1h;

// joined keeps the first error as the cause, so its contract code still decides the class.
base::Error joined(const base::Error& a, const base::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return base::Error::Wrapf(a, "{}\n{}", a, b);
}

}  // namespace

void Runner::follow(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Error err = followOnce(ctx);
    if (!ctx.Done() && err) {
      if (err.Is(errForwardingStopped())) {
        log.Error("forwarding stopped: see velk plugin status feishu");
        report(ctx);
        // Messages, cards and setup checks go on; only following waits for the next pass.
        ctx.Wait();
        return;
      }
      log.Warn("following the secretary", {{"error", errorClass(err)}});
    }
    pause(ctx);
  }
}

base::Error Runner::followOnce(const base::Context& ctx) {
  auto sec = velk.Secretary(ctx);
  auto d = state->Read();
  if (!sec || !d) return joined(sec ? base::Error() : sec.error(), d ? base::Error() : d.error());
  if (sec->conversation.empty() || !d->binding) return {};

  Cursor cur = d->replies;
  if (sec->conversation != cur.session || sec->device != cur.device) {
    // Replies that reached the old conversation are still posted before it is left.
    if (auto err = drain(ctx, cur.device, cur.session, cur.messages)) return err;
    log.Info("the secretary moved to another conversation");
    cur = Cursor{sec->device, sec->conversation, 0};
    if (auto err = setCursor(cur)) return err;
  }

  std::vector<std::string> ended;
  std::int64_t seq = 0;
  if (mode() != 0) {
    auto t = endedTurns(ctx, cur.session);
    if (!t) return t.error();
    ended = std::move(t->first);
    seq = t->second;
  } else if (auto err = unhold(ctx)) {
    return err;
  }

  if (auto err = drain(ctx, cur.device, cur.session, cur.messages)) return err;
  if (auto err = settleTurns(ctx, cur.session, ended, seq)) return err;
  report(ctx);
  return {};
}

base::Error Runner::drain(const base::Context& ctx, const std::string& device, const std::string& conversation,
                          std::int64_t after) {
  if (conversation.empty()) return {};
  for (;;) {
    auto page = velk.ListSessionCopyMessages(ctx, conversation, after, kPage);
    if (!page) {
      // The host no longer has the conversation: nothing more to read there.
      if (codeOf(page.error()) == api::Code::NOT_FOUND) return {};
      return page.error();
    }
    const auto& items = page->GetItems();
    if (auto err = forward(ctx, items)) return err;
    for (const auto& m : items) after = std::max(after, m.GetSeq());
    if (auto err = setCursor(Cursor{device, conversation, after})) return err;
    if (!page->GetMore() || items.empty()) return {};
  }
}

base::Error Runner::forward(const base::Context& ctx, const std::vector<api::Message>& page) {
  for (const auto& m : page) {
    // Read anew for each message: a Feishu event may have changed the binding meanwhile.
    auto d = state->Read();
    if (!d) return d.error();
    if (!final(m) || wasSent(d->replies, m.GetID()) || !d->binding) continue;
    if (auto err = reply(ctx, m, *d)) return err;
  }
  return {};
}

base::Error Runner::deliver(const base::Context& ctx, const std::function<base::Error()>& send) {
  const base::Mono start = clock.Monotonic();
  for (;;) {
    base::Error err = send();
    if (!err || ctx.Done()) return ctx.Err();
    const auto* se = err.Find<SendError>();
    if (se && !se->Permanent && clock.Monotonic() - start < kDeliverFor) {
      log.Warn("Feishu did not take a reply yet", {{"error", se->What}});
      sleep(ctx, se->Wait);
      if (ctx.Done()) return ctx.Err();
      continue;
    }
    std::string why = errorClass(err);
    (void)state->Update([&](Data& d) { d.stopped = why; });
    return base::Error::Wrapf(errForwardingStopped(), "{}: {}", errForwardingStopped(), err);
  }
}

base::Error Runner::setCursor(const Cursor& c) {
  return state->Update([&](Data& d) { static_cast<Cursor&>(d.replies) = c; });
}

}  // namespace feishu
