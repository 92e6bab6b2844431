#pragma once
// CosyVoice, the client of the speech service: one WebSocket synthesis task per call.
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/voice/tts.h"

namespace voice {

// CosyVoice is the client of the speech service. It is configured once and holds no mutable state,
// so one value serves every task at once.
class CosyVoice final : public Synthesizer {
 public:
  std::string URL;  // the WebSocket inference endpoint (wss; ws for tests)
  std::string Key;  // sent as a bearer token
  std::string Model;
  std::string Voice;  // the default voice
  int SampleRate = 24000;
  base::Duration Timeout = 90s;  // one whole call, from dialling to the last message
  double Price = 1.0;            // yuan per 10,000 billable characters

  double Cost(const Utterance& u) const override;
  base::Error Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const override;
};

}  // namespace voice
