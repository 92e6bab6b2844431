#include "plugins/feishu/supervisor.h"

#include "base/task_group.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/runner.h"
#include "plugins/feishu/setup_checks.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/voicesteps/setup.h"
#include "plugins/feishu/waits.h"
#include "plugins/feishu/watcher.h"

namespace feishu {

namespace {

const char* kNoCredentials = "请设置 app_id 和 app_secret。(Set app_id and app_secret.)";

using PluginSettings = std::map<std::string, std::string>;

// pluginSetting is the value of a plugin setting in a snapshot; empty when it is not set.
std::string pluginSetting(const PluginSettings& s, std::string_view key) {
  auto it = s.find(std::string(key));
  return it == s.end() ? std::string() : it->second;
}

// readSelf reads the plugin's own record at the start of a pass; a failure is logged and waited out.
base::Result<api::PluginSelf> readSelf(const base::Context& run, const Velk& velk, const base::Logger& log) {
  auto self = bounded(run, [&](const base::Context& c) { return velk.Self(c); });
  if (!self) {
    log.Warn("reading this plugin's settings", {{"error", said(self.error())}});
    run.Sleep(kRetryPause);
  }
  return self;
}

// What a pass with credentials builds: the channel and, when the state folder opens, its store, the
// folder's lock and the runner. Declared in this order, they go in the reverse one.
struct Built {
  std::unique_ptr<Feishu> channel;
  std::unique_ptr<State> store;
  std::unique_ptr<Runner> runner;
  base::Error storeErr, lockErr;
  Unlock unlock;
};

// buildPass makes the pass's channel, store and runner; bind_again acts here, before anything runs, and
// its write-back is recorded in the snapshot so that it does not end the pass.
Built buildPass(const base::Context& run, const base::Context& pass, const api::PluginSelf& self,
                PluginSettings& snapshot, Velk& velk, const base::Logger& log, const Dashscope& at,
                const FeishuFactory& factory) {
  Built b;
  b.channel = factory(pluginSetting(snapshot, "app_id"), pluginSetting(snapshot, "app_secret"));
  if (auto st = OpenState(self.state_dir, log))
    b.store = std::move(*st);
  else
    b.storeErr = st.error();
  if (!b.store) return b;
  // The lock comes first, so that a second process on the same folder writes nothing.
  if (auto l = b.store->Lock())
    b.unlock = std::move(*l);
  else
    b.lockErr = l.error();
  if (!b.lockErr && pluginSetting(snapshot, "bind_again") == "true" &&
      bounded(pass, [&](const base::Context& c) { return bindAgain(c, *b.store, velk, log); }))
    snapshot["bind_again"] = "false";  // the write-back must not end this pass
  Feishu* ch = b.channel.get();
  Runner::Options o{.Workbench = pluginSetting(snapshot, "workbench_url"),
                    .Setup = [ch](const base::Context& c) { return ch->Setup(c); },
                    .Speech = std::make_unique<SpokenSpeech>()};
  b.runner = std::make_unique<Runner>(velk, *b.store, *b.channel, run.clock(), log, std::move(o));
  // Only a pass that holds the folder's lock may write voice.json.
  if (!b.lockErr) b.runner->newVoice(self.state_dir, pluginSetting(snapshot, "dashscope_api_key"), at);
  return b;
}

// watchedChanged tells whether a watched setting differs between two snapshots.
bool watchedChanged(const PluginSettings& fresh, const PluginSettings& snapshot) {
  for (const char* key : kWatched)
    if (pluginSetting(fresh, key) != pluginSetting(snapshot, key)) return true;
  return false;
}

// firstVoice reads and applies the account's voice settings before the watcher starts, and gives
// what was applied.
std::optional<PluginSettings> firstVoice(const base::Context& pass, const Velk& velk, Runner* runner,
                                         const base::Logger& log) {
  auto v = bounded(pass, [&](const base::Context& c) { return velk.Voice(c); });
  if (!v) {
    log.Warn("reading the account's voice settings", {{"error", said(v.error())}});
    return std::nullopt;
  }
  if (!runner) return std::nullopt;
  runner->applyVoice(pass, *v);
  return std::move(*v);
}

// Between passes nobody composes the status line; while state.json cannot be read the supervisor
// says so itself, once for each change of the reason, so that the host does not go on showing the
// last pass's line while nothing runs.
class Between {
 public:
  // unreadable reports the line of a store whose state.json did not read.
  void unreadable(const base::Context& pass, const Velk& velk, State& store, const base::Logger& log) {
    std::string line = unreadableLine(store);
    if (line == told_) return;
    auto [c, cancel] = base::WithTimeout(pass, kReportFor);
    if (auto err = velk.Report(c, line)) {
      log.Warn("the status line was not reported", {{"error", said(err)}});
      return;
    }
    told_ = std::move(line);
  }
  // A runner that ran reported its own lines.
  void ran() { told_.clear(); }

 private:
  std::string told_;  // the line the host took last
};

// runPass holds the pass until it ends: waiting without credentials, or after a failed start, or
// running the runner.
void runPass(const base::Context& run, const base::Context& pass, bool credentials, const Built& b, Velk& velk,
             const base::Logger& log, Between& between) {
  if (!credentials) {
    (void)velk.Report(pass, kNoCredentials);
    pass.Wait();
  } else if (b.storeErr) {
    log.Error("the state folder", {{"error", said(b.storeErr)}});
    pass.Sleep(kRetryPause);
  } else if (b.lockErr) {
    log.Error("velk-feishu did not run", {{"error", said(b.lockErr)}});
    pass.Sleep(kRetryPause);
  } else if (auto err = b.runner->Run(pass)) {
    log.Error("velk-feishu did not run", {{"error", said(err)}});
    if (!b.store->Unreadable().empty())
      between.unreadable(pass, velk, *b.store, log);
    else
      between.ran();
    pass.Sleep(kRetryPause);
  } else {
    between.ran();
    if (run.Done()) b.runner->paused();
  }
}

}  // namespace

bool bindAgain(const base::Context& ctx, State& state, const Velk& velk, const base::Logger& log) {
  auto err = state.Update([](Data& d) {
    if (!d.Binding) return;
    d.forget();
    d.Stopped.clear();
    d.Replies = Replies{};
  });
  if (err) {
    log.Error("the binding was not forgotten", {{"error", said(err)}});
    return false;
  }
  log.Info("the binding was forgotten, for a new code");
  if (auto e = velk.SetSelf(ctx, "bind_again", "false")) {
    log.Warn("bind_again was not set back", {{"error", said(e)}});
    return false;
  }
  return true;
}

base::Error Serve(const base::Context& run, Velk& velk, const base::Logger& log, const std::string& openBase,
                  const Dashscope& at, FeishuFactory factory) {
  if (!factory)
    factory = [&log, openBase](const std::string& id, const std::string& secret) {
      return NewFeishu(id, secret, log, openBase);
    };
  Between between;
  while (!run.Done()) {
    auto self = readSelf(run, velk, log);
    if (!self) continue;
    velk.takeAccount(self->account_id);
    PluginSettings snapshot = self->GetSettings();

    auto [pass, cancelPass] = base::WithCancel(run);
    const bool credentials =
        !pluginSetting(snapshot, "app_id").empty() && !pluginSetting(snapshot, "app_secret").empty();
    Built b;
    if (credentials) b = buildPass(run, pass, *self, snapshot, velk, log, at, factory);
    Runner* runner = b.runner.get();

    auto restart = [&, p = pass] {
      auto now = bounded(p, [&](const base::Context& c) { return velk.Self(c); });
      if (now && watchedChanged(now->GetSettings(), snapshot)) cancelPass();
    };
    // A pass without a runner has nobody to give the voice settings to; they are read all the same.
    auto voiceAgain = [&velk, runner, p = pass] {
      if (auto v = bounded(p, [&](const base::Context& c) { return velk.Voice(c); }); v && runner)
        runner->applyVoice(p, *v);
    };

    base::Signal idle;  // wakes nobody: a pass without a runner follows nothing
    Watcher watcher(velk, log, runner ? runner->wake() : idle, [runner](const std::string& session) {
      if (runner) runner->needs(session);
    });
    base::TaskGroup watching;  // declared after everything the watcher uses, so it is joined first
    if (!b.storeErr)
      watching.Go([&watcher, p = pass, &restart, &voiceAgain, applied = firstVoice(pass, velk, runner, log)] {
        watcher.watch(p, restart, voiceAgain, applied);
      });

    runPass(run, pass, credentials, b, velk, log, between);
    cancelPass();
    watching.Wait();
  }
  return {};
}

}  // namespace feishu
