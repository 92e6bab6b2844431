#pragma once
// Inbound messages: every message the Feishu long connection delivers, in a fixed order of checks:
// ignored, tried as the pairing code, refused with a fixed text, answered with the text of a reply
// that was only read aloud, or carried into the secretary's conversation as an INPUT operation; the
// sender is answered in Feishu when there is something to say.
//
// Messages are handled one at a time, in order, so what strangers are answered must not hold up
// the bound person's: their answers go to a short queue that a task of the pass posts (`post`),
// and what it cannot hold is dropped.
#include <deque>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "base/log.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/inbound_replies.h"
#include "plugins/feishu/pairing.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"

namespace feishu {

class VoicePort;

class Inbound {
 public:
  // voice answers a request for the withheld text; none: nothing is ever withheld.
  Inbound(const Shared& s, Pairing& pairing, VoicePort* voice = nullptr);
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // inbound takes one received message; it returns once the host took it or the sender was answered
  // (a stranger's answer only queued). False: the state cannot be read, so nothing was decided; the
  // message is to be offered again.
  bool inbound(const base::Context& ctx, const Msg& m);
  // post sends the strangers' answers until ctx ends.
  void post(const base::Context& ctx);

 private:
  struct Answer {
    std::string openID, text, key;
  };
  void handle(const base::Context& ctx, const Msg& m, const Data& d);
  // withheld: the bound person's message asked for a reply's text that voice read in its place, and
  // was answered with it; the host is not asked.
  bool withheld(const base::Context& ctx, const Msg& m);
  // carry hands the bound person's text to the secretary as an INPUT operation; it gives the answer
  // when the host did not take it, empty when it did.
  std::string carry(const base::Context& ctx, const Msg& m);
  void answer(const base::Context& ctx, const Answer& a);
  void queue(Answer a);

  const Velk& velk_;
  State& state_;
  Feishu& feishu_;
  Pairing& pairing_;
  const base::Logger& log_;
  VoicePort* const voice_;

  std::mutex mu_;
  std::deque<Answer> answers_;  // strangers', for post
  std::size_t dropped_ = 0;     // strangers' answers dropped since post last said so
  base::Signal queued_;
};

// The strangers' answers waiting to be posted at most; the ones beyond are dropped.
inline constexpr std::size_t kStrangersAnswers = 16;

}  // namespace feishu
