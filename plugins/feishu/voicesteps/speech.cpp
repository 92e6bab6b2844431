#include "plugins/feishu/voicesteps/speech.h"

#include "plugins/feishu/voicesteps/spoken.h"
#include "plugins/feishu/voicesteps/steps.h"

namespace feishu {

std::string SpokenSpeech::Card(std::string_view text) const { return cardOf(text); }

voice::Script SpokenSpeech::Spoken(const base::Context&, std::string_view text) const {
  voice::Utterance u = saysOf(text, voice_.mode() == 2);
  voice::Script s;
  if (!u.Text.empty()) s.Segments.push_back(std::move(u));
  return s;
}

std::string RulesSpeech::Card(std::string_view text) const { return std::string(text); }

voice::Script RulesSpeech::Spoken(const base::Context& ctx, std::string_view text) const {
  const control::Control* c = voice_.controller();
  if (!c || !c->Speaker) return {};
  return c->Speaker->Script(ctx, text);
}

std::unique_ptr<Speech> spokenOver(const VoiceSteps& voice) { return std::make_unique<SpokenSpeech>(voice); }

}  // namespace feishu
