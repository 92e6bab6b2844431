#pragma once
// Setting up voice in the bridge: the speech provider's addresses, the voice chain that reads
// replies aloud (speech client, multilingual synthesizer, rewriter, speaker), and the account's
// voice settings as the controller and the runner take them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "plugins/feishu/control/control.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/voice/languages.h"
#include "plugins/feishu/voice/sender.h"
#include "plugins/feishu/voice/speaker.h"

namespace feishu {

// SpeakerFeishu serves the voice subsystem's Sender through the channel.
class SpeakerFeishu final : public voice::Sender {
 public:
  explicit SpeakerFeishu(Feishu& f) : f_(f) {}
  base::Error Audio(const base::Context& ctx, const std::string& openID, const std::string& opus,
                    std::int64_t durationMs, const std::string& key) override {
    return f_.Audio(ctx, openID, opus, durationMs, key);
  }

 private:
  Feishu& f_;
};

// The speech provider's host, unless DASHSCOPE_BASE_URL names another.
inline constexpr std::string_view kDashscopeHost = "dashscope.aliyuncs.com";

// Dashscope holds the two service addresses on the speech provider's host.
struct Dashscope {
  std::string Speech;   // the WebSocket synthesis task endpoint
  std::string Rewrite;  // the compatible-mode API of the rewriting service
  // Unusable, when set, says why the base address cannot be used; voice stays off for the run and
  // the status line tells why, while the text road runs as ever.
  std::string Unusable;
};

// dashscopeAt gives the addresses on a base address ("https://host[:port]", or for tests
// "http://127.0.0.1:port", which gives ws:// and http://), trailing "/" removed; an empty base is
// the provider's own host. The program reads the base once at start-up, from DASHSCOPE_BASE_URL.
base::Result<Dashscope> dashscopeAt(std::string_view base);

// newSpeaker builds the voice chain on the speech key. feishu is where audio messages go (none:
// the chain only makes scripts and audio); voices gives the current language voices before each
// utterance (none: every utterance in its own voice). log must outlive the speaker.
voice::Speaker newSpeaker(const Dashscope& at, const std::string& key, std::shared_ptr<voice::Sender> feishu,
                          std::function<voice::Voices(const base::Context&)> voices, const base::Logger& log);

using VoiceSettingsMap = std::map<std::string, std::string>;

// setting is the value of key in a snapshot of the account's settings; empty when it is not set.
std::string setting(const VoiceSettingsMap& m, std::string_view key);

// voiceSettings reads the account's voice settings; each setting that is absent, unreadable or
// negative takes its default.
control::Settings voiceSettings(const VoiceSettingsMap& m);

// voicesOf gives the language voices the account's settings name, without a main voice.
voice::Voices voicesOf(const VoiceSettingsMap& m);

}  // namespace feishu
