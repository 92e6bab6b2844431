#pragma once
// The host-event watcher of a pass: it holds the host's event stream and turns its events into
// wake-ups of the follow loop, rescans of sessions that need the person, re-reads of the account's
// voice settings and the end of the pass when a watched setting changed.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/velk.h"

namespace feishu {

class Watcher {
 public:
  // wake is signalled on every event; needs is called with each session that needs the person.
  Watcher(const Velk& velk, const base::Logger& log, base::Signal& wake, std::function<void(const std::string&)> needs);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // watch holds the stream until the pass ends, opening it again 5 s after every end. restart reads
  // the plugin's settings again (the event named plugins); voiceAgain re-reads the account's voice
  // settings. Each time the stream opens, both are looked at again as for an event (voiceAgain only
  // when the voice settings differ from those this watcher read last, or at the first open from
  // `applied`, those the pass applied before the watcher started).
  void watch(const base::Context& pass, const std::function<void()>& restart, const std::function<void()>& voiceAgain,
             std::optional<std::map<std::string, std::string>> applied = std::nullopt);

 private:
  const Velk& velk_;
  const base::Logger& log_;
  base::Signal& wake_;
  const std::function<void(const std::string&)> needs_;
};

}  // namespace feishu
