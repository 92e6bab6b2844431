#pragma once
// Speech synthesis: the values every voice step passes around, the Synthesizer through which the
// voice side asks for speech, and CosyVoice, the client of the speech service (one WebSocket
// synthesis task per call).
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace voice {

using namespace std::chrono_literals;

// Utterance is one piece of speech to synthesise.
struct Utterance {
  std::string Text;   // with SSML set, a whole document whose root element is speak
  bool SSML = false;
  std::string Voice;  // empty: the synthesiser's default voice
  std::string Lang;   // a language hint such as "en"; empty: none
};

// Audio is what one synthesis gave. After a failure MP3 is empty, but Billable and Cost may still be
// set: the service may have spoken before it failed, and callers count Cost either way.
struct Audio {
  std::string MP3;
  int Billable = 0;  // characters charged
  double Cost = 0;   // yuan charged
};

class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // Cost is the price in yuan of synthesising u, reckoned locally.
  virtual double Cost(const Utterance& u) const = 0;
  // Synthesize turns u into one MP3 stream. out is always overwritten, also on failure.
  virtual base::Error Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const = 0;
};

// Billable counts the characters the service charges: 2 for Han, kana, Hangul, CJK symbols and
// punctuation and the full-width forms, 1 for every other character; each invalid UTF-8 byte is one
// character.
int Billable(std::string_view text);

// Plain is text without its markup: every "<...>" removed.
std::string Plain(std::string_view text);

// CosyVoice is the client of the speech service. It is configured once and holds no mutable state,
// so one value serves every task at once.
class CosyVoice final : public Synthesizer {
 public:
  std::string URL;   // the WebSocket inference endpoint (wss; ws for tests)
  std::string Key;   // sent as a bearer token
  std::string Model;
  std::string Voice;  // the default voice
  int SampleRate = 24000;
  base::Duration Timeout = 90s;  // one whole call, from dialling to the last message
  double Price = 1.0;            // yuan per 10,000 billable characters

  double Cost(const Utterance& u) const override;
  base::Error Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const override;
};

}  // namespace voice
