#include "plugins/feishu/runner.h"

#include "base/task_group.h"
#include "plugins/feishu/cards.h"

namespace feishu {

using namespace std::chrono_literals;

const base::Error& errForwardingStopped() {
  static const base::Error e = base::Error::New("forwarding stopped");
  return e;
}

base::Error Runner::Run(const base::Context& pass) {
  // A binding made under another Feishu app means nothing to this one.
  auto err = state->Update([&](Data& d) {
    if (!d.binding || d.binding->app_id == feishu->AppID()) return;
    d.binding.reset();
    ++d.epoch;
    d.cards.clear();
    d.turns = Turns{};
    d.withheld.reset();
  });
  if (err) return err;
  if (Tick <= base::Duration::zero()) Tick = 30s;
  waker();
  auto [ctx, cancel] = base::WithCancel(pass);

  feishu->OnClick = [this](const base::Context& c, const Click& k) { return click(c, k); };
  feishu->OnLink = [this] { relink(); };
  // Read receipts feed the voice controller's unread switch-off; without one they are dropped.
  feishu->OnRead = [](const base::Context&, const std::string&) {};

  if (Setup) {
    {
      std::lock_guard l(mu);
      relinked = std::make_shared<base::Signal>();
    }
    check(ctx, false);
  }

  {
    base::TaskGroup tasks;
    tasks.Go([this, c = ctx] {
      while (!c.Done()) {
        auto err = feishu->Listen(c, [this](const base::Context& hc, const Msg& m) { inbound(hc, m); });
        if (err) log.Warn("the long connection ended", {{"error", err.Text()}});
        sleep(c, 5s);
      }
    });
    tasks.Go([this, c = ctx] { settle(c); });
    tasks.Go([this, c = ctx] { checks(c); });
    log.Info("velk-feishu runs");
    report(ctx);
    follow(ctx);
    cancel();
  }  // the tasks are joined here
  log.Info("velk-feishu stopped");
  return {};
}

void Runner::waker() {
  std::lock_guard l(mu);
  if (wake) return;
  wake = std::make_shared<base::Signal>();
  scans = std::make_shared<base::Signal>();
}

void Runner::needs(const std::string& session) {
  retryLater(session);
  std::shared_ptr<base::Signal> s;
  {
    std::lock_guard l(mu);
    s = scans;
  }
  if (s) s->Send();
}

void Runner::pause(const base::Context& ctx) {
  std::shared_ptr<base::Signal> w;
  {
    std::lock_guard l(mu);
    w = wake;
  }
  if (w)
    base::Select(ctx, {w.get()}, Tick);
  else
    ctx.Sleep(Tick);
}

void Runner::sleep(const base::Context& ctx, base::Duration d) { ctx.Sleep(d); }

int Runner::mode() const { return voiceMode ? voiceMode() : 0; }

std::string Runner::cardText(const std::string& reply) const { return reply; }

void Runner::report(const base::Context& ctx) {
  std::lock_guard rl(reportMu);
  auto d = state->Read();
  if (!d) return;
  std::string setupText;
  {
    std::lock_guard l(mu);
    setupText = setup;
  }
  std::string line;
  if (!setupText.empty())
    line = setupText;
  else if (d->binding && !d->stopped.empty())
    line = "转发已停止 (forwarding stopped): " + cut(d->stopped, 80);
  else if (d->binding)
    line = "已绑定飞书用户 (bound to Feishu user) " + cut(d->binding->open_id, 40);
  else
    line = code();
  bool same;
  {
    std::lock_guard l(mu);
    same = line == status;
    status = line;
  }
  if (same) return;
  if (auto err = velk.Report(ctx, line)) log.Warn("the status line was not reported", {{"error", errorClass(err)}});
}

}  // namespace feishu
