#include "plugins/feishu/supervisor.h"

#include <thread>

#include "base/format.h"
#include "plugins/feishu/runner.h"
#include "plugins/feishu/state.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

std::string setting(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

const char* kNoCredentials = "请设置 app_id 和 app_secret。(Set app_id and app_secret.)";

}  // namespace

void Runner::watch(const base::Context& pass, const std::function<void()>& restart,
                   const std::function<void()>& voiceAgain) {
  waker();
  std::int64_t mark = -1;
  while (!pass.Done()) {
    auto err = velk.Events(pass, [&](const api::HostEvent& ev) {
      if (ev.IsSetPlugins()) restart();
      if (const auto* account = ev.GetAccount()) {
        const auto& marks = account->GetMarks();
        if (auto it = marks.find("settings"); it != marks.end() && it->second != mark) {
          std::int64_t old = mark;
          mark = it->second;
          bool again = old < 0;
          const auto& moved = account->GetMoved();
          auto m = moved.find("settings");
          if (m == moved.end() || m->second.whole) {
            again = true;
          } else {
            for (const auto& k : m->second.GetKeys()) again |= k.starts_with("voice.");
          }
          if (again) voiceAgain();
        }
      }
      if (const auto* sessions = ev.GetSessions())
        for (const auto& item : sessions->GetItems())
          if (item.status == api::SessionStatus::NEEDS_YOU) needs(item.id);
      wake->Send();
    });
    if (err && !pass.Done()) log.Warn("the host's events ended", {{"error", errorClass(err)}});
    sleep(pass, 5s);
  }
}

void Runner::paused() {
  auto d = state->Read();
  if (!d || !d->binding) return;
  // The run context has ended; the notice gets a short life of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock), 2s);
  std::string key = derive({"paused", base::FormatUTCNano(clock.Now())});
  (void)feishu->Text(ctx, d->binding->open_id,
                     "velk 已暂停飞书转发(退出登录、停用插件或主机关闭),恢复后继续。(velk paused forwarding to Feishu: "
                     "signed out, the plugin stopped or the host closed. It goes on when back.)",
                     key);
}

base::Error Serve(const base::Context& run, Velk& velk, const base::Logger& log, FeishuFactory factory) {
  if (!factory)
    factory = [&log](const std::string& id, const std::string& secret) { return NewFeishu(id, secret, log); };
  while (!run.Done()) {
    auto self = velk.Self(run);
    if (!self) {
      log.Warn("reading this plugin's settings", {{"error", errorClass(self.error())}});
      run.Sleep(5s);
      continue;
    }
    if (velk.account.empty()) velk.account = self->account_id;
    std::map<std::string, std::string> snapshot = self->GetSettings();

    auto [pass, cancelPass] = base::WithCancel(run);
    Runner runner(velk, log, run.clock());
    runner.Workbench = setting(snapshot, "workbench_url");
    const std::string appID = setting(snapshot, "app_id"), secret = setting(snapshot, "app_secret");
    const bool credentials = !appID.empty() && !secret.empty();

    std::unique_ptr<Feishu> channel;
    std::unique_ptr<State> store;
    base::Error storeErr, lockErr;
    Unlock unlock;
    if (credentials) {
      channel = factory(appID, secret);
      runner.feishu = channel.get();
      runner.Setup = [ch = channel.get()](const base::Context& c) { return ch->Setup(c); };
      auto [st, err] = OpenState(self->state_dir);
      store = std::move(st);
      storeErr = err;
      if (store && !storeErr) {
        runner.state = store.get();
        // The lock comes first, so that a second process on the same folder writes nothing.
        if (auto l = store->Lock())
          unlock = std::move(*l);
        else
          lockErr = l.error();
        if (!lockErr && setting(snapshot, "bind_again") == "true" && runner.bindAgain(pass))
          snapshot["bind_again"] = "false";  // the write-back must not end this pass
      }
    }
    const bool storeFailed = credentials && (!store || storeErr);

    auto restart = [&, p = pass] {
      auto now = velk.Self(p);
      if (!now) return;
      const auto& fresh = now->GetSettings();
      for (const char* key : kWatched)
        if (setting(fresh, key) != setting(snapshot, key)) {
          cancelPass();
          return;
        }
    };
    // The account's voice settings matter only to a voice controller, which this build has not:
    // they are read, as the pass's start and the watcher ask, and otherwise left alone.
    auto voiceAgain = [&velk, p = pass] { (void)velk.Voice(p); };

    std::thread watcher;
    if (!storeFailed) {
      if (auto v = velk.Voice(pass); !v)
        log.Warn("reading the account's voice settings", {{"error", errorClass(v.error())}});
      watcher = std::thread([&runner, p = pass, &restart, &voiceAgain] { runner.watch(p, restart, voiceAgain); });
    }

    if (!credentials) {
      (void)velk.Report(pass, kNoCredentials);
      pass.Wait();
    } else if (storeFailed) {
      log.Error("the state folder", {{"error", errorClass(storeErr ? storeErr : base::Error::New("no store"))}});
      pass.Sleep(5s);
    } else if (lockErr) {
      log.Error("velk-feishu did not run", {{"error", errorClass(lockErr)}});
      pass.Sleep(5s);
    } else if (auto err = runner.Run(pass)) {
      log.Error("velk-feishu did not run", {{"error", errorClass(err)}});
      pass.Sleep(5s);
    } else if (run.Done()) {
      runner.paused();
    }
    cancelPass();
    // The watcher uses the runner, the store and the channel: it ends before they go.
    if (watcher.joinable()) watcher.join();
  }
  return {};
}

}  // namespace feishu
