/*
 * Gives a pass its voice: builds the controller from the speech key, the provider's address and a
 * state folder, then answers the reply display through it. newVoice comes first and ends in one of
 * three states: a controller, a stored reason why there is none, or neither. Without a controller,
 * replies are declined and receipts and ticks do nothing. applyVoice may run again later; what it
 * keeps for the status and the language voices is guarded by mu_. The controller and its speaker
 * call back into this object for language voices, the host's switch and notices. The withheld text
 * lives in the state store, so resend works without a controller.
 */
#include "plugins/feishu/voicesteps/steps.h"

#include <cstdio>

#include "plugins/feishu/errors.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/reply_cards.h"
#include "plugins/feishu/voicesteps/spoken.h"
#include "plugins/feishu/waits.h"

namespace feishu {

VoiceSteps::VoiceSteps(const Shared& s, std::unique_ptr<Speech> speech)
    : velk_(s.velk),
      state_(s.state),
      feishu_(s.feishu),
      clock_(s.clock),
      log_(s.log),
      installed_(std::move(speech)) {}

void VoiceSteps::newVoice(const std::string& folder, const std::string& key, const Dashscope& at) {
  if (key.empty()) return;
  if (!at.Unusable.empty()) {
    unusable_ = at.Unusable;
    return;
  }
  auto c = std::make_unique<control::Control>();
  // The callback reads langs_ at each call, so voices applied later reach a speaker built now.
  c->Speaker = std::make_shared<const voice::Speaker>(
      newSpeaker(at, key, std::make_shared<SpeakerFeishu>(feishu_),
                 [this](const base::Context& ctx) { return languageVoices(ctx); }, log_));
  c->Path = folder + "/voice.json";
  c->Log = &log_;
  c->Clock = &clock_;
  c->SwitchOff = [this](const base::Context& ctx) {
    return bounded(ctx, [&](const base::Context& hc) { return velk_.SwitchVoiceOff(hc); });
  };
  c->Notice = [this](const base::Context& ctx, const std::string& text, const std::string& k) {
    return notice(ctx, text, k);
  };
  if (auto err = c->Load()) {
    log_.Error("the voice's state was unreadable, so it starts afresh", {{"error", said(err)}});
    // Kept for a look, out of the way of the next save; a failed move changes nothing here.
    (void)std::rename(c->Path.c_str(), (c->Path + ".bad").c_str());
  }
  rules_ = RulesSpeech(c->Speaker);
  voice_ = std::move(c);
}

void VoiceSteps::applyVoice(const base::Context& ctx, const VoiceSettingsMap& settings) {
  {
    std::lock_guard l(mu_);
    auto on = settings.find("voice.feishu");
    // Only the exact text "true" turns voice on; "True" or " true" counts as off.
    voiceOn_ = on != settings.end() && on->second == "true";
    langs_ = voicesOf(settings);
  }
  // Runs with mu_ released: the controller's speaker holds a callback that locks mu_, and a
  // std::mutex cannot be locked twice by one thread.
  if (voice_) voice_->Apply(ctx, voiceSettings(settings));
}

voice::Voices VoiceSteps::languageVoices(const base::Context&) const {
  std::lock_guard l(mu_);
  return langs_;
}

std::string VoiceSteps::voiceStatus() const {
  bool on;
  {
    std::lock_guard l(mu_);
    on = voiceOn_;
  }
  // An unusable address is reported whether voice is on or off; a missing key only when it is on.
  if (voice_) return voice_->Status();
  if (!unusable_.empty()) return std::string(kVoiceUnusable) + unusable_;
  return on ? std::string(kNoSpeechKey) : std::string();
}

void VoiceSteps::read(const base::Context&, const std::string& reader) {
  if (!voice_) return;
  auto d = state_.Read();
  if (d && d->Binding && d->Binding->OpenID == reader) voice_->Read();
}

control::VoiceMode VoiceSteps::mode() const { return voice_ ? voice_->Mode() : control::VoiceMode::Off; }

Aloud VoiceSteps::aloud() const {
  switch (mode()) {
    case control::VoiceMode::BesideText: return Aloud::BesideText;
    case control::VoiceMode::VoiceOnly: return Aloud::InsteadOfText;
    case control::VoiceMode::Off: break;
  }
  return Aloud::No;
}

bool VoiceSteps::reply(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                       const std::string& text) {
  if (!voice_) return false;
  // The mode is asked when the script is made, not when reply is called.
  return voice_->Reply(ctx, openID, messageID,
                       [&](const base::Context& c) { return speech().Spoken(c, text, mode()); });
}

bool VoiceSteps::resend(const base::Context& ctx, const Msg& m) {
  auto d = state_.Read();
  if (!d || !d->Withheld || !asksForText(m.Text)) return false;
  const Withheld w = *d->Withheld;
  auto cards = Cards(speech().Card(w.Text), kCardLimit, m.OpenID);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto sent = feishu_.Card(ctx, m.OpenID, cards[i], derive({"withheld", w.MessageID, std::to_string(i)}));
    if (!sent) {
      // The text stays stored: the next "文字" sends every card again under the same keys.
      log_.Warn("the text asked for was not sent", {{"error", said(sent.error())}});
      // True although sending failed: false is kept for messages that do not ask for withheld
      // text.
      return true;
    }
  }
  // A reply withheld meanwhile is newer than the one just sent, and stays.
  (void)state_.Update([&](Data& s) {
    if (s.Withheld && s.Withheld->MessageID == w.MessageID) s.Withheld.reset();
  });
  return true;
}

void VoiceSteps::ticks(const base::Context& ctx, base::Duration tick) {
  if (!voice_) return;
  while (!ctx.Done()) {
    // The first tick comes at once, before any sleep.
    voice_->Tick(ctx);
    ctx.Sleep(tick);
  }
}

base::Error VoiceSteps::notice(const base::Context& ctx, const std::string& text, const std::string& key) {
  auto d = state_.Read();
  if (!d) return d.error();
  // Nobody to tell is no failure, so the controller gets an empty error.
  if (!d->Binding) return {};
  return feishu_.Text(ctx, d->Binding->OpenID, text, key);
}

}  // namespace feishu
