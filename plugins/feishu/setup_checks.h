#pragma once
// Setup checks: the first thing the Feishu app still lacks on the open platform (credentials, the
// long connection, the bot ability, two message scopes), as one sentence that the status line shows
// for as long as it applies; checked again faster while a problem shows, and at once when the long
// connection goes up or down. The check itself is the channel's Feishu::Setup (feishu_setup.cpp).
#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/status.h"

namespace feishu {

class SetupChecks {
 public:
  // The setup check: the problem text, empty when nothing is missing.
  using Check = std::function<std::string(const base::Context&)>;

  // relinked wakes the loop; relink signals it.
  SetupChecks(Check setup, StatusLine& status, base::Signal& relinked, base::Duration tick, const base::Logger& log);
  SetupChecks(const SetupChecks&) = delete;
  SetupChecks& operator=(const SetupChecks&) = delete;

  // checks is the loop: a check one tick after a problem, ten ticks after none, or at once after a
  // relink, until ctx ends. Without a check there is no loop.
  void checks(const base::Context& ctx);
  // check runs the setup check once (30 s at most) and keeps its text for the status line; a change
  // is logged, and reported when reportChange says so.
  std::string check(const base::Context& ctx, bool reportChange);
  // relink is the channel's OnLink: the long connection went up or down.
  void relink();

 private:
  const Check setup_;
  StatusLine& status_;
  base::Signal& relinked_;
  const base::Duration tick_;
  const base::Logger& log_;
  std::atomic<bool> problem_{false};  // the last check found something missing
};

}  // namespace feishu
