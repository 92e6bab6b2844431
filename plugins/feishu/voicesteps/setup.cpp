#include "plugins/feishu/voicesteps/setup.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "app/pkg/net/url.h"
#include "base/format.h"
#include "base/strings.h"
#include "plugins/feishu/voice/cosyvoice.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSpeechPath = "/api-ws/v1/inference";
constexpr std::string_view kRewritePath = "/compatible-mode/v1";

// number reads a decimal number as settings write it: no blanks, "Inf" and "NaN" as words. A
// number too large for a double is unreadable; one too small for it is read as what it rounds to.
std::optional<double> number(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

// amount is a setting in yuan, or a count before truncation: neither negative nor not-a-number.
double amount(const VoiceSettingsMap& m, std::string_view key, double fallback) {
  auto v = number(setting(m, key));
  if (!v || std::isnan(*v) || *v < 0) return fallback;
  return *v;
}

// whole truncates a non-negative amount; one beyond what a count holds (an infinite limit among
// them) is the largest count, which is never reached either.
std::int64_t whole(double v) {
  constexpr double kBeyond = 9223372036854775808.0;  // 2^63
  if (v >= kBeyond) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string setting(const VoiceSettingsMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

base::Result<Dashscope> dashscopeAt(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) {
    std::string host(kDashscopeHost);
    return Dashscope{"wss://" + host + std::string(kSpeechPath), "https://" + host + std::string(kRewritePath), {}};
  }
  auto url = net::ParseUrl(base);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() ||
      base.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(base::Error::New("DASHSCOPE_BASE_URL: not an http or https address"));
  // The speech key travels as a bearer token: in the clear only to this machine, as for tests.
  if (url->scheme == "http" && !net::IsLoopback(url->host))
    return std::unexpected(base::Error::New("DASHSCOPE_BASE_URL: http only to this machine, else https"));
  std::string_view rest = base.substr(base.find("://"));
  std::string ws = url->scheme == "https" ? "wss" : "ws";
  return Dashscope{ws + std::string(rest) + std::string(kSpeechPath),
                   url->scheme + std::string(rest) + std::string(kRewritePath), {}};
}

voice::Speaker newSpeaker(const Dashscope& at, const std::string& key, std::shared_ptr<voice::Sender> feishu,
                          std::function<voice::Voices(const base::Context&)> voices, const base::Logger& log) {
  auto tts = std::make_shared<voice::CosyVoice>();
  tts->URL = at.Speech;
  tts->Key = key;
  tts->Model = "cosyvoice-v3-flash";
  tts->Voice = "longshuo_v3";
  tts->SampleRate = 24000;
  tts->Timeout = 90s;
  tts->Price = 1.0;

  auto multi = std::make_shared<voice::Multilingual>();
  multi->TTS = std::move(tts);
  multi->Voices = std::move(voices);
  multi->Log = &log;

  voice::Rewriter rw;
  rw.BaseURL = at.Rewrite;
  rw.Key = key;
  rw.Model = "qwen-flash";
  rw.Timeout = 15s;
  rw.InPrice = 0.15;
  rw.OutPrice = 1.5;

  voice::Speaker s;
  s.Rewriter = std::move(rw);
  s.TTS = std::move(multi);
  s.Feishu = std::move(feishu);
  s.Log = &log;
  s.Full = 800;
  s.Summary = 300;
  s.SegmentChars = 500;
  return s;
}

control::Settings voiceSettings(const VoiceSettingsMap& m) {
  control::Settings s;
  s.On = setting(m, "voice.feishu") == "true";
  s.VoiceOnly = setting(m, "voice.output") == "voice_only";
  s.Voice = setting(m, "voice.voice");
  auto idle = base::ParseDuration(setting(m, "voice.feishu_idle_off"));
  s.Idle = idle && idle->count() >= 0 ? *idle : base::Duration(2h);
  s.Cap = amount(m, "voice.feishu_monthly_cap", 300);
  s.Reserve = amount(m, "voice.feishu_reserve", 5);
  s.Unread = whole(amount(m, "voice.feishu_unread_off", 0));
  return s;
}

voice::Voices voicesOf(const VoiceSettingsMap& m) {
  return voice::LanguageVoices("", [&](std::string_view key) { return setting(m, key); });
}

}  // namespace feishu
