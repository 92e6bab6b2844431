#pragma once
// How a reply is presented while voice is on: the text its cards show and the script read aloud.
// Two strategies: spoken, built on the reply's spoken block, which every runner gets; and rules, the
// cleaning rules and the rewriter of the voice chain, for a runner that was given none.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "plugins/feishu/control/control.h"
#include "plugins/feishu/voice/speaker.h"

namespace feishu {

class Speech {
 public:
  virtual ~Speech() = default;
  // Card is the text to show on cards.
  virtual std::string Card(std::string_view text) const = 0;
  // Spoken is what to read aloud in the voice mode given; a script without segments reads nothing.
  virtual voice::Script Spoken(const base::Context& ctx, std::string_view text, control::VoiceMode mode) const = 0;
};

// SpokenSpeech shows the reply without its spoken block and reads the block, a short reply verbatim,
// or a notice; in voice-only mode the tail and the notice say how to get the text. The supervisor
// installs it on every runner.
class SpokenSpeech final : public Speech {
 public:
  std::string Card(std::string_view text) const override;
  voice::Script Spoken(const base::Context& ctx, std::string_view text, control::VoiceMode mode) const override;
};

// RulesSpeech shows the reply as it is and reads what the voice chain's speaker makes of it;
// without a speaker (a pass without a voice controller) it reads nothing.
class RulesSpeech final : public Speech {
 public:
  explicit RulesSpeech(std::shared_ptr<const voice::Speaker> speaker = nullptr) : speaker_(std::move(speaker)) {}
  std::string Card(std::string_view text) const override;
  voice::Script Spoken(const base::Context& ctx, std::string_view text, control::VoiceMode mode) const override;

 private:
  std::shared_ptr<const voice::Speaker> speaker_;
};

}  // namespace feishu
