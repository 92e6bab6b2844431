#pragma once
// One pass of the bridge: the state store, the Feishu channel and the host wrapper of a settings
// snapshot, the pass's tasks (long connection, card loop, setup checks, follow loop), and what they
// share: the wake-up signals, the rescan set, the pairing code and the status line.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/state.h"
#include "plugins/feishu/velk.h"

namespace feishu {

// The pairing code shown in the status line while nobody is bound.
struct pairing {
  std::string code;  // 8 characters; empty when there is none
  base::WallTime until{};
  int wrong = 0;
};

// The sentinel that `deliver` wraps when it gives up, so that `follow` stops following.
const base::Error& errForwardingStopped();  // "forwarding stopped"

class Runner {
 public:
  Runner(Velk& velk, const base::Logger& log, base::Clock& clock) : velk(velk), log(log), clock(clock) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Set by the supervisor before Run; read without a lock afterwards.
  Velk& velk;
  State* state = nullptr;
  Feishu* feishu = nullptr;
  const base::Logger& log;
  base::Clock& clock;  // the run's clock: real in the program, a test clock in tests
  base::Duration Tick{};  // 30 s when not positive at the start of Run
  std::string Workbench;
  // The Feishu app's setup check; none in a pass without it.
  std::function<std::string(const base::Context&)> Setup;
  // The voice controller's mode: 0 off, 1 voice beside the text, 2 voice instead of the text. This
  // build has no voice controller, so it stays empty (mode 0); tests stand one in.
  std::function<int()> voiceMode;

  // --- the runner and its loops ---
  // Run connects the channel's listeners, starts the pass's tasks, reports the first status line
  // and follows the secretary until the pass ends; it returns after every task has returned. The
  // supervisor holds the state folder's lock around it.
  base::Error Run(const base::Context& pass);
  void waker();
  void needs(const std::string& session);
  // pause waits for Tick, a wake-up or the end of ctx; sleep for d or the end of ctx.
  void pause(const base::Context& ctx);
  void sleep(const base::Context& ctx, base::Duration d);
  void report(const base::Context& ctx);
  int mode() const;
  // The text a reply shows as (the speech strategy's card text: the reply unchanged without voice).
  std::string cardText(const std::string& reply) const;

  // --- the supervisor's parts ---
  void watch(const base::Context& pass, const std::function<void()>& restart, const std::function<void()>& voiceAgain);
  void paused();

  // --- inbound messages and pairing ---
  void inbound(const base::Context& ctx, const Msg& m);
  std::string code();
  std::string claim(const base::Context& ctx, const Msg& m);
  base::Result<std::int64_t> latest(const base::Context& ctx, const std::string& conversation);

  // --- the reply follower and the reply display ---
  void follow(const base::Context& ctx);
  base::Error followOnce(const base::Context& ctx);
  // drain forwards the final replies of a conversation after the sequence number, page by page,
  // moving the cursor after each page.
  base::Error drain(const base::Context& ctx, const std::string& device, const std::string& conversation,
                    std::int64_t after);
  base::Error forward(const base::Context& ctx, const std::vector<api::Message>& page);
  // deliver runs one Feishu send, waiting and trying again while Feishu asks to (for up to an hour);
  // when it gives up it stores why and wraps errForwardingStopped.
  base::Error deliver(const base::Context& ctx, const std::function<base::Error()>& send);
  base::Error setCursor(const Cursor& c);
  // show posts a reply as cards and records its id as sent.
  base::Error show(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                   const std::string& text);
  // reply takes a new final reply: shown at once, or held until its turn ends while voice is on.
  base::Error reply(const base::Context& ctx, const api::Message& m, const Data& d);
  // release shows (unless already shown) and drops the held reply created first.
  base::Error release(const base::Context& ctx, const std::string& openID, const std::map<std::string, Held>& held);
  base::Error unhold(const base::Context& ctx);
  // endedTurns gives the ids of the conversation's turns that ended since the stored turn sequence,
  // and the new sequence.
  base::Result<std::pair<std::vector<std::string>, std::int64_t>> endedTurns(const base::Context& ctx,
                                                                            const std::string& session);
  base::Error settleTurns(const base::Context& ctx, const std::string& session, const std::vector<std::string>& ended,
                          std::int64_t seq);
  // The voice controller's reading aloud of a held reply; true when it was read. This build has no
  // voice controller, so it stays empty (never read aloud); tests stand one in.
  std::function<bool(const base::Context&, const std::string& openID, const std::string& messageID,
                     const std::string& text)>
      voiceReply;

  // --- request cards ---
  void settle(const base::Context& ctx);
  void retryLater(const std::string& session);
  std::set<std::string> taken();
  std::string click(const base::Context& ctx, const Click& c);
  // The card loop's own steps; only settle's task calls them.
  void sweep(const base::Context& ctx);  // one tick
  void scan(const base::Context& ctx, const std::string& session);
  void requests(const base::Context& ctx, const std::string& session, const std::vector<api::HeldRequest>& held);
  void open(const base::Context& ctx, const std::string& session, const std::string& key, const api::HeldRequest& r,
            const Data& d);
  // ending gives the closing text of an open card whose request is no longer open; empty: not yet.
  std::string ending(const base::Context& ctx, const Card& c, const api::HeldRequest& r);
  void close(const base::Context& ctx, const std::string& key, const std::string& text);
  void patch(const base::Context& ctx, const std::string& key);
  void gone(const base::Context& ctx, const std::string& session);

  // --- setup checks ---
  void checks(const base::Context& ctx);
  std::string check(const base::Context& ctx, bool reportChange);
  void relink();
  bool bindAgain(const base::Context& ctx);

  // Shared state of the pass (guarded by mu unless said otherwise).
  std::shared_ptr<base::Signal> wake, scans;  // made once by waker
  std::mutex mu;
  std::set<std::string> retry;
  pairing pair;
  std::string status;
  std::string setup;
  std::shared_ptr<base::Signal> relinked;
  bool voiceOn = false;
  std::mutex cardMu;    // one pass over a session's requests at a time
  std::mutex reportMu;  // one status report at a time
};

// refusal gives the text a person gets when the host did not take their message.
std::string refusal(const base::Error& err);
// normal prepares a text for comparison with a pairing code; newCode makes a fresh code.
std::string normal(std::string_view text);
std::string newCode();

}  // namespace feishu
