#include "plugins/feishu/watcher.h"

#include <map>
#include <optional>

#include "plugins/feishu/errors.h"
#include "plugins/feishu/waits.h"

namespace feishu {

Watcher::Watcher(const Velk& velk, const base::Logger& log, base::Signal& wake,
                 std::function<void(const std::string&)> needs)
    : velk_(velk), log_(log), wake_(wake), needs_(std::move(needs)) {}

void Watcher::watch(const base::Context& pass, const std::function<void()>& restart,
                    const std::function<void()>& voiceAgain, std::optional<std::map<std::string, std::string>> applied) {
  std::int64_t mark = -1;  // the account's settings mark last seen
  // A change made while no stream was open (before the first one, or in the pause after one ended)
  // reaches no event: each stream starts by looking again, and acts on a difference as for an event.
  // The voice settings last applied: applying the same again would repeat what it did, a notice
  // among it.
  std::optional<std::map<std::string, std::string>> voice = std::move(applied);
  auto opened = [&] {
    restart();
    if (auto now = bounded(pass, [&](const base::Context& c) { return velk_.Voice(c); });
        now && (!voice || *voice != *now)) {
      voice = std::move(*now);
      voiceAgain();
    }
    wake_.Send();
  };
  while (!pass.Done()) {
    auto err = velk_.Events(pass, [&](const api::HostEvent& ev) {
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
          if (item.status == api::SessionStatus::NEEDS_YOU && needs_) needs_(item.id);
      wake_.Send();
    }, opened);
    if (err && !pass.Done()) log_.Warn("the host's events ended", {{"error", said(err)}});
    pass.Sleep(kRetryPause);
  }
}

}  // namespace feishu
