#include "plugins/feishu/runner.h"

#include "base/format.h"
#include "base/task_group.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/waits.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {
base::Duration tickOf(base::Duration tick) { return tick > base::Duration::zero() ? tick : kDefaultTick; }
}  // namespace

Runner::Runner(const Velk& velk, State& state, Feishu& feishu, base::Clock& clock, const base::Logger& log, Options o)
    : state_(state),
      feishu_(feishu),
      clock_(clock),
      log_(log),
      tick_(tickOf(o.Tick)),
      voice_(velk, state, feishu, clock, log, std::move(o.Speech)),
      pairing_(velk, state, feishu.AppID(), clock, log, reporter()),
      status_(velk, state, [this] { return pairing_.code(); }, log, [this] { return voice_.voiceStatus(); }),
      inbound_(velk, state, feishu, pairing_, log, &voice_),
      follower_(velk, state, feishu, clock, log, tick_, wake_, reporter(), &voice_,
                [this](std::string why) { status_.held(std::move(why)); }),
      cards_(velk, state, feishu, clock, log, tick_, std::move(o.Workbench), scans_, reporter()),
      setup_(std::move(o.Setup), status_, relinked_, tick_, log) {}

void Runner::needs(const std::string& session) {
  cards_.retryLater(session);
  scans_.Send();
}

base::Error Runner::Run(const base::Context& pass) {
  // A binding made under another Feishu app means nothing to this one. Written only then: a state
  // that cannot be written must not keep the pass from starting (and from saying so).
  auto d = state_.Read();
  if (!d) return d.error();
  if (d->Binding && d->Binding->AppID != feishu_.AppID()) {
    auto err = state_.Update([&](Data& s) {
      if (s.Binding && s.Binding->AppID != feishu_.AppID()) s.forget();
    });
    if (err) return err;
  }
  auto [ctx, cancel] = base::WithCancel(pass);

  feishu_.OnClick = [this](const base::Context& c, const Click& k) { return cards_.click(c, k); };
  feishu_.OnLink = [this] { setup_.relink(); };
  // Read receipts feed the voice controller's unread switch-off.
  feishu_.OnRead = [this](const base::Context& c, const std::string& reader) { voice_.read(c, reader); };

  // Messages left from an earlier pass or process are handled first, in their order.
  if (!journal_) journal_ = std::make_shared<InboxJournal>(state_, log_);

  setup_.check(ctx, false);
  {
    base::TaskGroup tasks;
    tasks.Go([this, c = ctx] {
      while (!c.Done()) {
        auto err = feishu_.Listen(
            c, [this](const base::Context& hc, const Msg& m) { return inbound_.inbound(hc, m); }, journal_);
        if (err) log_.Warn("the long connection ended", {{"error", err.Text()}});
        c.Sleep(kRetryPause);
      }
    });
    tasks.Go([this, c = ctx] { inbound_.post(c); });  // strangers' answers, off the bound person's road
    tasks.Go([this, c = ctx] { cards_.settle(c); });
    if (voice_.controller()) tasks.Go([this, c = ctx] { voice_.ticks(c, tick_); });
    tasks.Go([this, c = ctx] { setup_.checks(c); });
    // A write of the folder that starts or stops failing shows in the status line at once.
    tasks.Go([this, c = ctx] {
      while (state_.failureChanged().Wait(c)) status_.report(c);
    });
    log_.Info("velk-feishu runs");
    status_.report(ctx);
    follower_.follow(ctx);
    cancel();
  }  // the tasks are joined here
  log_.Info("velk-feishu stopped");
  return {};
}

void Runner::paused() {
  auto d = state_.Read();
  if (!d || !d->Binding) return;
  // The run context has ended; the notice gets a short life of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock_), 2s);
  std::string key = derive({"paused", base::FormatUTCNano(clock_.Now())});
  (void)feishu_.Text(ctx, d->Binding->OpenID,
                     "velk 已暂停飞书转发(退出登录、停用插件或主机关闭),恢复后继续。(velk paused forwarding to Feishu: "
                     "signed out, the plugin stopped or the host closed. It goes on when back.)",
                     key);
}

}  // namespace feishu
