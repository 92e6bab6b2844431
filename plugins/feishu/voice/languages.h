#pragma once
// Language segmentation: the voices of the account's languages, and Multilingual, a Synthesizer
// that cuts an utterance into pieces by language, has each read in its language's voice and joins
// the MP3 results, falling back to the main voice whenever that fails.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/voice/tts.h"

namespace voice {

// Lang is a language code: "zh", "ja", "en" or "ko"; empty while unknown.
using Lang = std::string;

struct piece;

// Voices are the main voice and a voice for each language that has one of its own.
struct Voices {
  std::string Main;                     // empty: the speech client's default
  std::map<Lang, std::string> ByLang;   // only languages whose voice is set; never "zh"

  // For is the voice of a language: its own when set, else the main voice.
  const std::string& For(const Lang& lang) const;
  // utterance is what a piece of u is read as: in its language's voice, and with its language as
  // the hint when that language has a voice and the piece holds no other.
  Utterance utterance(const piece& p, const Utterance& u) const;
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

// The steps of the segmentation, for Multilingual and its tests.

// One unit of segmented text: a character, a markup tag or a character reference. Its texts are
// views of the text being segmented, and its languages views of constants, so that a long reply
// costs no allocation per character.
struct token {
  std::string_view s;
  unsigned char cls = 0;  // kOther, kHan, kKana, kHangul, kLatin or kMarkup
  std::string_view lang;  // filled in step by step
  std::string_view own;   // what the marking gave the token itself
  std::string_view open;  // the element an opening tag opens
  std::string_view shut;  // the element a closing tag closes
};
inline constexpr unsigned char kOther = 0, kHan = 1, kKana = 2, kHangul = 3, kLatin = 4, kMarkup = 5;

// A stretch of text read in one voice.
struct piece {
  Lang lang;
  bool mixed = false;  // several languages that share one voice
  std::string text;    // for SSML a whole speak document
};

unsigned char class_(char32_t r);
// tokenize gives views of text, which must outlive them.
std::vector<token> tokenize(std::string_view text, bool ssml);
// speakBody is what lies inside a well-formed "<speak>" document without attributes.
std::optional<std::string_view> speakBody(std::string_view text);
// languages marks Korean, then Chinese and Japanese sentence by sentence, then long English.
void languages(std::vector<token>& tokens);
std::vector<piece> byKey(std::string_view text, bool ssml, const std::function<std::string(const Lang&)>& voice);

}  // namespace voice
