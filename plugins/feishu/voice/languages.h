#pragma once
// Language segmentation: the voices of the account's languages, and Multilingual, a Synthesizer
// that cuts an utterance into pieces by language, has each read in its language's voice and joins
// the MP3 results, falling back to the main voice whenever that fails.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/voice/tts.h"

namespace voice {

// Lang is a language code: "zh", "ja", "en" or "ko"; empty while unknown.
using Lang = std::string;

// Voices are the main voice and a voice for each language that has one of its own.
struct Voices {
  std::string Main;                     // empty: the speech client's default
  std::map<Lang, std::string> ByLang;   // only languages whose voice is set; never "zh"

  // For is the voice of a language: its own when set, else the main voice.
  const std::string& For(const Lang& lang) const;
};

// LanguageVoices reads the voices of "en", "ja" and "ko" from their settings ("voice.voice_en" and
// so on); a setting that is blank once trimmed leaves its language to the main voice.
Voices LanguageVoices(std::string main, const std::function<std::string(std::string_view key)>& setting);

class Multilingual final : public Synthesizer {
 public:
  std::shared_ptr<const Synthesizer> TTS;
  // Voices gives the current voices at the start of every call; absent means no language voices.
  std::function<voice::Voices(const base::Context&)> Voices;
  const base::Logger* Log = nullptr;  // absent: nothing is logged

  // Cost is the wrapped synthesiser's price of the whole utterance, unsplit.
  double Cost(const Utterance& u) const override;
  base::Error Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const override;
};

}  // namespace voice
