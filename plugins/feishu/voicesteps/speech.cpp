/*
 * Forwards each reply to the code that does the work: the spoken strategy to the block functions,
 * the rules strategy to the voice chain's speaker.
 */
#include "plugins/feishu/voicesteps/speech.h"

#include "plugins/feishu/reply_cards.h"
#include "plugins/feishu/voicesteps/spoken.h"

namespace feishu {

std::string SpokenSpeech::Card(std::string_view text) const { return cardOf(text); }

voice::Script SpokenSpeech::Spoken(const base::Context&, std::string_view text, control::VoiceMode mode) const {
  voice::Utterance u = saysOf(text, mode == control::VoiceMode::VoiceOnly);
  voice::Script s;
  // An utterance without text must not become a segment, since no segments means reading nothing.
  if (!u.Text.empty()) s.Segments.push_back(std::move(u));
  return s;
}

std::string RulesSpeech::Card(std::string_view text) const { return std::string(text); }

voice::Script RulesSpeech::Spoken(const base::Context& ctx, std::string_view text, control::VoiceMode) const {
  if (!speaker_) return {};
  return speaker_->Script(ctx, text);
}

}  // namespace feishu
