#include "plugins/feishu/runner.h"

#include "base/format.h"
#include "base/task_group.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/waits.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {
base::Duration tickOf(base::Duration tick) { return tick > base::Duration::zero() ? tick : kDefaultTick; }
// How often a lock that only its lock file holds is looked at, besides before each write.
constexpr base::Duration kLockLookEvery = 3s;
}  // namespace

Runner::Runner(const Velk& velk, State& state, Feishu& feishu, base::Clock& clock, const base::Logger& log, Options o)
    : shared_{velk, state, feishu, clock, log, tickOf(o.Tick), reporter()},
      voice_(shared_, std::move(o.Speech)),
      pairing_(velk, state, feishu.AppID(), clock, log, reporter()),
      status_(velk, state, [this] { return pairing_.code(); }, log, [this] { return voice_.voiceStatus(); }),
      inbound_(shared_, pairing_, &voice_),
      follower_(shared_, wake_, &voice_, [this](std::string why) { status_.held(std::move(why)); }),
      cards_(shared_, std::move(o.Workbench), scans_),
      setup_(std::move(o.Setup), status_, relinked_, shared_.tick, log) {}

void Runner::needs(const std::string& session) {
  cards_.retryLater(session);
  scans_.Send();
}

base::Error Runner::Run(const base::Context& pass) {
  // A binding made under another Feishu app means nothing to this one. Written only then: a state
  // that cannot be written must not keep the pass from starting (and from saying so).
  auto d = shared_.state.Read();
  if (!d) return d.error();
  if (d->Binding && d->Binding->AppID != shared_.feishu.AppID()) {
    auto err = shared_.state.Update([&](Data& s) {
      if (s.Binding && s.Binding->AppID != shared_.feishu.AppID()) s.forget();
    });
    if (err) return err;
  }
  auto [ctx, cancel] = base::WithCancel(pass);

  shared_.feishu.OnClick = [this](const base::Context& c, const Click& k) { return cards_.click(c, k); };
  shared_.feishu.OnLink = [this] { setup_.relink(); };
  // Read receipts feed the voice controller's unread switch-off.
  shared_.feishu.OnRead = [this](const base::Context& c, const std::string& reader) { voice_.read(c, reader); };

  // Messages left from an earlier pass or process are handled first, in their order.
  if (!journal_) journal_ = std::make_shared<InboxJournal>(shared_.state, shared_.log);

  setup_.check(ctx, false);
  {
    base::TaskGroup tasks;
    tasks.Go([this, c = ctx] {
      while (!c.Done()) {
        auto err = shared_.feishu.Listen(
            c, [this](const base::Context& hc, const Msg& m) { return inbound_.inbound(hc, m); }, journal_);
        if (err) shared_.log.Warn("the long connection ended", {{"error", said(err)}});
        c.Sleep(kRetryPause);
      }
    });
    tasks.Go([this, c = ctx] { inbound_.post(c); });  // strangers' answers, off the bound person's road
    tasks.Go([this, c = ctx] { cards_.settle(c); });
    if (voice_.controller()) tasks.Go([this, c = ctx] { voice_.ticks(c, shared_.tick); });
    tasks.Go([this, c = ctx] { setup_.checks(c); });
    // A write of the folder that starts or stops failing shows in the status line at once. Where
    // the lock file alone keeps a second velk-feishu out, that file is looked at every few seconds
    // as well as before each write, and once it is gone the pass ends: another may write the folder.
    tasks.Go([this, c = ctx, &cancel] {
      State& state = shared_.state;
      const auto every = state.lockWeak() ? std::optional<base::Duration>(kLockLookEvery) : std::nullopt;
      for (;;) {
        const int got = base::Select(c, {&state.failureChanged(), &state.lockLost()}, every);
        if (got == base::kSelectDone) return;
        if (auto lost = state.Held()) {
          shared_.log.Warn("the state folder's lock file is no longer this velk-feishu's, the pass ends",
                           {{"error", said(lost)}});
          status_.report(c);
          cancel(lost);
          return;
        }
        if (got == 0) status_.report(c);
      }
    });
    shared_.log.Info("velk-feishu runs");
    status_.report(ctx);
    follower_.follow(ctx);
    cancel();
  }  // the tasks are joined here
  // What Feishu was told arrived and the host has not taken yet waits in the file for the next pass.
  journal_->Check();
  shared_.log.Info("velk-feishu stopped");
  return {};
}

void Runner::paused() {
  auto d = shared_.state.Read();
  if (!d || !d->Binding) return;
  // The run context has ended; the notice gets a short life of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(shared_.clock), 2s);
  std::string key = derive({"paused", base::FormatUTCNano(shared_.clock.Now())});
  (void)shared_.feishu.Text(ctx, d->Binding->OpenID,
                     "velk 已暂停飞书转发(退出登录、停用插件或主机关闭),恢复后继续。(velk paused forwarding to Feishu: "
                     "signed out, the plugin stopped or the host closed. It goes on when back.)",
                     key);
}

}  // namespace feishu
