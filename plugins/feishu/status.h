#pragma once
// The status line: the one line the host shows for this plugin, made of the setup problem, the
// state folder's write failure, the stopped reason, the bound person with the voice status or the pairing prompt, and sent when it
// changed.
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"

namespace feishu {

// The host refuses a status line of more characters than this.
inline constexpr std::size_t kMaxStatus = 200;

// A status report waits this long for the host's answer, and at most this long for a report under
// way: a host that hangs on one report costs that one update, not the caller's work.
inline constexpr base::Duration kReportFor = std::chrono::seconds(3);

// Report is how a component asks for the status line to be composed again and sent when it changed.
using Report = std::function<void(const base::Context&)>;

// unreadableLine is the status line while state.json cannot be read, in a pass and between passes.
std::string unreadableLine(State& state);

class StatusLine {
 public:
  // prompt gives the pairing prompt, the line while nobody is bound; voice gives the voice part that
  // follows the bound person, after " · "; none or empty: no part.
  StatusLine(const Velk& velk, State& state, std::function<std::string()> prompt, const base::Logger& log,
             std::function<std::string()> voice = {});
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // report composes the status line and sends it to the host unless the host took that same line
  // last; a line the host refused, or did not answer in time, goes again at the next report. When
  // the reports under way leave it no turn within kReportFor, it does nothing: the next report
  // composes the line anew.
  void report(const base::Context& ctx);
  // setup keeps the setup check's text, which is the whole status line while it is not empty; true
  // when it changed.
  bool setup(std::string text);
  // held keeps why the reply follower is held up (empty: it is not), shown while someone is bound
  // unless forwarding stopped.
  void held(std::string why);

 private:
  const Velk& velk_;
  State& state_;
  const std::function<std::string()> prompt_;
  const base::Logger& log_;
  const std::function<std::string()> voice_;
  // Pending while no report is under way: one whole report at a time, in order, and the other
  // locks are taken one by one inside it.
  base::Signal reportFree_;
  std::mutex mu_;
  std::string status_;  // the last line composed; empty in a new pass, so its first report goes out
  bool taken_ = false;  // the host took status_
  std::string setup_;
  std::string held_;
};

}  // namespace feishu
