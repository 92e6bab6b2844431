#pragma once
// The voice steps of a pass: the voice controller and its chain, built on the runner's Feishu
// channel, host API wrapper and state store; the account's voice settings as the runner and the
// controller take them; the voice mode and the speech strategy the reply display asks; the voice
// part of the status line; read receipts; and the answer to a request for the withheld text.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/control/control.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voice/languages.h"
#include "plugins/feishu/voice_port.h"
#include "plugins/feishu/voicesteps/setup.h"
#include "plugins/feishu/voicesteps/speech.h"

namespace feishu {

// What the voice status shows when voice is on for the account but the pass has no speech key.
inline constexpr std::string_view kNoSpeechKey =
    "语音已开,但未设置 dashscope_api_key (voice on, dashscope_api_key not set)";
// What the voice status shows, before the reason, when the speech provider's address is unusable.
inline constexpr std::string_view kVoiceUnusable = "语音不可用 (voice unavailable): ";

class VoiceSteps final : public VoicePort {
 public:
  // speech is the pass's strategy; none: rules.
  explicit VoiceSteps(const Shared& s, std::unique_ptr<Speech> speech = nullptr);
  VoiceSteps(const VoiceSteps&) = delete;
  VoiceSteps& operator=(const VoiceSteps&) = delete;

  // newVoice builds the voice controller of the pass on the speech key, its state in folder's
  // voice.json; an empty key leaves the pass without voice. An unreadable voice.json is logged and
  // moved aside, and voice starts afresh. An unusable address leaves the pass without voice, and
  // the status says why. It runs before any task of the pass starts.
  void newVoice(const std::string& folder, const std::string& key, const Dashscope& at);
  // applyVoice takes the account's voice settings for the runner and the controller.
  void applyVoice(const base::Context& ctx, const VoiceSettingsMap& settings);
  // languageVoices is the current voice of each language.
  voice::Voices languageVoices(const base::Context& ctx) const;
  // voiceStatus is the voice part of the status line; empty when there is nothing to say.
  std::string voiceStatus() const;
  // read takes a read receipt: the bound person's counts as reading the audio messages.
  void read(const base::Context& ctx, const std::string& reader);

  // mode is the controller's; off without one.
  control::VoiceMode mode() const;
  // speech is the pass's strategy, or rules when it has none.
  const Speech& speech() const {
    if (installed_) return *installed_;
    return rules_;
  }
  // The roads' questions: the mode as the reply road takes it, the card text of the speech, the
  // reading of a held reply through the controller, and the answer to a request for the withheld text.
  Aloud aloud() const override;
  std::string card(std::string_view text) const override { return speech().Card(text); }
  bool reply(const base::Context& ctx, const std::string& openID, const std::string& messageID,
             const std::string& text) override;
  bool resend(const base::Context& ctx, const Msg& m) override;
  // ticks lets the controller switch voice off after idle time, once every tick, until ctx ends.
  void ticks(const base::Context& ctx, base::Duration tick);

  // The controller; none in a pass without the speech key.
  control::Control* controller() const { return voice_.get(); }

 private:
  // notice sends a controller's notice to the bound person; nothing when nobody is bound.
  base::Error notice(const base::Context& ctx, const std::string& text, const std::string& key);

  const Velk& velk_;
  State& state_;
  Feishu& feishu_;
  base::Clock& clock_;
  const base::Logger& log_;
  const std::unique_ptr<Speech> installed_;
  RulesSpeech rules_;  // on the controller's speaker once there is one; set with it
  std::unique_ptr<control::Control> voice_;  // set once, before the pass's tasks start

  mutable std::mutex mu_;  // never held while the controller's own is taken
  bool voiceOn_ = false;
  std::string unusable_;  // why voice is off for the run; set once, before the pass's tasks start
  voice::Voices langs_;
};

}  // namespace feishu
