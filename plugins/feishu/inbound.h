#pragma once
// Inbound messages: every message the Feishu long connection delivers, in a fixed order of checks:
// ignored, tried as the pairing code, refused with a fixed text, answered with the text of a reply
// that was only read aloud, or carried into the secretary's conversation as an INPUT operation; the
// sender is answered in Feishu when there is something to say.
#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/pairing.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voicesteps/steps.h"

namespace feishu {

class Inbound {
 public:
  // voice answers a request for the withheld text; none: nothing is ever withheld.
  Inbound(const Velk& velk, State& state, Feishu& feishu, Pairing& pairing, const base::Logger& log,
          VoiceSteps* voice = nullptr);
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // inbound takes one received message; it returns once the host took it or the sender was answered.
  // False: the state cannot be read, so nothing was decided; the message is to be offered again.
  bool inbound(const base::Context& ctx, const Msg& m);

 private:
  void handle(const base::Context& ctx, const Msg& m, const Data& d);

  const Velk& velk_;
  State& state_;
  Feishu& feishu_;
  Pairing& pairing_;
  const base::Logger& log_;
  VoiceSteps* const voice_;
};

}  // namespace feishu
