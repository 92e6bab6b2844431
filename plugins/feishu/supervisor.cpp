#include "plugins/feishu/supervisor.h"

#include "base/task_group.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/runner.h"
#include "plugins/feishu/setup_checks.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/voicesteps/setup.h"
#include "plugins/feishu/waits.h"
#include "plugins/feishu/watcher.h"

namespace feishu {

namespace {

const char* kNoCredentials = "请设置 app_id 和 app_secret。(Set app_id and app_secret.)";

}  // namespace

base::Error Serve(const base::Context& run, Velk& velk, const base::Logger& log, const std::string& openBase,
                  const Dashscope& at, FeishuFactory factory) {
  if (!factory)
    factory = [&log, openBase](const std::string& id, const std::string& secret) {
      return NewFeishu(id, secret, log, openBase);
    };
  while (!run.Done()) {
    auto self = bounded(run, [&](const base::Context& c) { return velk.Self(c); });
    if (!self) {
      log.Warn("reading this plugin's settings", {{"error", errorClass(self.error())}});
      run.Sleep(kRetryPause);
      continue;
    }
    velk.takeAccount(self->account_id);
    std::map<std::string, std::string> snapshot = self->GetSettings();

    auto [pass, cancelPass] = base::WithCancel(run);
    const std::string appID = setting(snapshot, "app_id"), secret = setting(snapshot, "app_secret");
    const bool credentials = !appID.empty() && !secret.empty();

    std::unique_ptr<Feishu> channel;
    std::unique_ptr<State> store;
    std::unique_ptr<Runner> runner;
    base::Error storeErr, lockErr;
    Unlock unlock;
    if (credentials) {
      channel = factory(appID, secret);
      if (auto st = OpenState(self->state_dir, log))
        store = std::move(*st);
      else
        storeErr = st.error();
      if (store) {
        // The lock comes first, so that a second process on the same folder writes nothing.
        if (auto l = store->Lock())
          unlock = std::move(*l);
        else
          lockErr = l.error();
        if (!lockErr && setting(snapshot, "bind_again") == "true" &&
            bounded(pass, [&](const base::Context& c) { return bindAgain(c, *store, velk, log); }))
          snapshot["bind_again"] = "false";  // the write-back must not end this pass
        Feishu* ch = channel.get();
        Runner::Options o{.Workbench = setting(snapshot, "workbench_url"),
                          .Setup = [ch](const base::Context& c) { return ch->Setup(c); },
                          .Speech = std::make_unique<SpokenSpeech>()};
        runner = std::make_unique<Runner>(velk, *store, *channel, run.clock(), log, std::move(o));
        // Only a pass that holds the folder's lock may write voice.json.
        if (!lockErr) runner->newVoice(self->state_dir, setting(snapshot, "dashscope_api_key"), at);
      }
    }

    auto restart = [&, p = pass] {
      auto now = bounded(p, [&](const base::Context& c) { return velk.Self(c); });
      if (!now) return;
      const auto& fresh = now->GetSettings();
      for (const char* key : kWatched)
        if (setting(fresh, key) != setting(snapshot, key)) {
          cancelPass();
          return;
        }
    };
    // A pass without a runner has nobody to give the voice settings to; they are read all the same.
    auto voiceAgain = [&velk, r = runner.get(), p = pass] {
      if (auto v = bounded(p, [&](const base::Context& c) { return velk.Voice(c); }); v && r) r->applyVoice(p, *v);
    };

    base::Signal idle;  // wakes nobody: a pass without a runner follows nothing
    Watcher watcher(velk, log, runner ? runner->wake() : idle, [r = runner.get()](const std::string& session) {
      if (r) r->needs(session);
    });
    base::TaskGroup watching;  // declared after everything the watcher uses, so it is joined first
    if (!storeErr) {
      std::optional<VoiceSettingsMap> applied;
      if (auto v = bounded(pass, [&](const base::Context& c) { return velk.Voice(c); }); !v) {
        log.Warn("reading the account's voice settings", {{"error", errorClass(v.error())}});
      } else if (runner) {
        runner->applyVoice(pass, *v);
        applied = std::move(*v);
      }
      watching.Go([&watcher, p = pass, &restart, &voiceAgain, applied = std::move(applied)] {
        watcher.watch(p, restart, voiceAgain, applied);
      });
    }

    if (!credentials) {
      (void)velk.Report(pass, kNoCredentials);
      pass.Wait();
    } else if (storeErr) {
      log.Error("the state folder", {{"error", errorClass(storeErr)}});
      pass.Sleep(kRetryPause);
    } else if (lockErr) {
      log.Error("velk-feishu did not run", {{"error", errorClass(lockErr)}});
      pass.Sleep(kRetryPause);
    } else if (auto err = runner->Run(pass)) {
      log.Error("velk-feishu did not run", {{"error", errorClass(err)}});
      pass.Sleep(kRetryPause);
    } else if (run.Done()) {
      runner->paused();
    }
    cancelPass();
    watching.Wait();
  }
  return {};
}

}  // namespace feishu
