#pragma once
// Speech synthesis: the values every voice step passes around, the Synthesizer through which the
// voice side asks for speech, and what the speech service charges and may bring for a text. The
// client of the speech service is CosyVoice (cosyvoice.h).
#include <cstddef>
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

// The most audio one synthesis may bring, so that the speech service cannot decide how much memory
// the plugin takes. Real speech is about 48 kbit/s of MP3 (6,000 bytes a second) read at about 8
// billable characters a second: some 750 bytes a character. The allowance is twenty times that,
// and the floor holds two minutes of markup pauses at 128 kbit/s; the cap bounds an utterance
// whatever its length, and all the pieces of one utterance together.
inline constexpr std::size_t kAudioPerChar = 16 << 10;
inline constexpr std::size_t kAudioFloor = 2 << 20;
inline constexpr std::size_t kAudioCap = 32 << 20;

// AudioBound is the most audio in bytes that billable characters may bring.
std::size_t AudioBound(int billable);

}  // namespace voice
