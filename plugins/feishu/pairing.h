#pragma once
// Pairing binds one Feishu user to the account: while nobody is bound the status line shows a short
// code, valid for 10 minutes, and the first person who sends it to the bot in a one-to-one chat is
// bound. Wrong tries count per sender: a sender's fifth locks that sender out until the code
// expires, and nobody else, so that a stranger's guesses can neither find the code nor keep the
// owner from binding with the one shown. A locked-out sender's further tries get no answer, and a
// message handled again (its first handling cut short) does not count again.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"

namespace feishu {

// The answer to a wrong pairing try.
inline constexpr std::string_view kWrongCode =
    "未绑定:不是 velk 插件页显示的绑定码,或已过期。(Not bound: that is not the code velk's Plugins page shows, or it "
    "expired.)";

// normal prepares a text for comparison with a pairing code; newCode makes a fresh code from the
// system's secure random source.
std::string normal(std::string_view text);
std::string newCode();

class Pairing {
 public:
  // appID is the Feishu app a binding is made under; makeCode makes each new code.
  Pairing(const Velk& velk, State& state, std::string appID, base::Clock& clock, const base::Logger& log, Report report,
          std::function<std::string()> makeCode = newCode);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // code gives the pairing prompt of the status line, with a new code when there is none or it
  // expired.
  std::string code();
  // claim tries a message (of any kind, from anyone) as the code and gives the reply to send; empty
  // when there is none: the message that made the binding, delivered again, or a locked-out
  // sender's try.
  std::string claim(const base::Context& ctx, const Msg& m);
  // refuse tells whether a stranger who writes to the bound bot is told so now: once in a while
  // each, so that however much strangers send, they cost few replies.
  bool refuse(const std::string& openID);

 private:
  // latest gives the sequence number of a conversation's latest message.
  base::Result<std::int64_t> latest(const base::Context& ctx, const std::string& conversation);

  const Velk& velk_;
  State& state_;
  const std::string appID_;
  base::Clock& clock_;
  const base::Logger& log_;
  const Report report_;
  const std::function<std::string()> makeCode_;

  std::mutex mu_;
  std::string code_;  // 8 characters; empty when there is none
  base::WallTime until_{};
  std::map<std::string, int> wrong_;  // wrong tries since the code was made, by sender's open_id
  // The message ids of the wrong tries counted lately, oldest first, whatever the code.
  std::set<std::string> counted_;
  std::deque<std::string> countedOrder_;
  std::map<std::string, base::WallTime> refused_;  // when each stranger was last refused
};

// At most this many senders' wrong tries are counted for one code; beyond them a wrong try is only
// refused (each sender is a Feishu account of its own, and a code lives for 10 minutes). As many
// strangers are remembered as refused; beyond them, and until one's while is over, a stranger gets
// no refusal.
inline constexpr std::size_t kMaxTriers = 1024;
// How long a refused stranger is not refused again.
inline constexpr base::Duration kRefuseEvery = std::chrono::minutes(10);

}  // namespace feishu
