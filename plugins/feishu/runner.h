#pragma once
// One pass of the bridge over one snapshot of the plugin's settings: its state store, Feishu channel
// and components, the wake-ups they share, and Run, which starts the pass's tasks and follows the
// secretary until the pass ends.
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/follower.h"
#include "plugins/feishu/inbound.h"
#include "plugins/feishu/journal.h"
#include "plugins/feishu/pairing.h"
#include "plugins/feishu/request_cards.h"
#include "plugins/feishu/setup_checks.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voicesteps/steps.h"

namespace feishu {

class Runner {
 public:
  struct Options {
    base::Duration Tick{};       // the pass's period; 30 s when not positive
    std::string Workbench{};     // the person's velk workbench, for cards that cannot be answered in Feishu
    SetupChecks::Check Setup{};  // the Feishu app's setup check; none in a pass without it
    std::unique_ptr<feishu::Speech> Speech{};  // how replies are shown and spoken; none: the cleaning rules
  };

  Runner(const Velk& velk, State& state, Feishu& feishu, base::Clock& clock, const base::Logger& log, Options o);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Run drops a binding made under another Feishu app, connects the channel's listeners, runs the
  // first setup check, starts the long-connection loop, the card loop, the voice tick loop (with a
  // voice controller) and the setup-check loop, reports the first status line and follows the
  // secretary until the pass ends; it returns after every task has returned. The supervisor holds
  // the state folder's lock around it.
  base::Error Run(const base::Context& pass);

  // newVoice builds the pass's voice controller on the speech key (none without one); the
  // supervisor calls it before Run. applyVoice takes the account's voice settings, also while the
  // pass runs.
  void newVoice(const std::string& folder, const std::string& key, const Dashscope& at) {
    voice_.newVoice(folder, key, at);
  }
  void applyVoice(const base::Context& ctx, const VoiceSettingsMap& settings) { voice_.applyVoice(ctx, settings); }

  // For the pass's host-event watcher: wake wakes the follow loop; needs asks the card loop to
  // rescan a session.
  base::Signal& wake() { return wake_; }
  void needs(const std::string& session);

  // paused tells the bound person, if any, that forwarding is paused; the plugin is stopping.
  void paused();

 private:
  // reporter is how the components ask for the status line.
  Report reporter() {
    return [this](const base::Context& c) { status_.report(c); };
  }

  const Shared shared_;  // what the components below are made with

  // Capacity-one wake-ups: a pending signal absorbs the next.
  base::Signal wake_;      // the follow loop
  base::Signal scans_;     // the card loop, for a rescan
  base::Signal relinked_;  // the setup-check loop, when the long connection goes up or down

  std::shared_ptr<InboxJournal> journal_;  // opened by Run, which holds the folder's lock
  VoiceSteps voice_;
  Pairing pairing_;
  StatusLine status_;
  Inbound inbound_;
  Follower follower_;
  RequestCards cards_;
  SetupChecks setup_;
};

}  // namespace feishu
