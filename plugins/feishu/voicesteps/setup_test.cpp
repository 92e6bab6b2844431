/*
 * Runs the setup functions on tables of inputs. Settings go in as a small map and are compared
 * field by field with the defaults plus one change; base addresses go in as strings and come back
 * as a pair of service addresses or an error with a fixed text. The last test builds the voice
 * chain and walks from the speaker down to the speech client by reading fields. The tests share
 * just constants and helpers, so their order does not matter.
 */
#include "plugins/feishu/voicesteps/setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "plugins/feishu/voice/cosyvoice.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

// Writes the fallbacks of voiceSettings out a second time, so a change on one side alone fails the
// table. The fields not set here must start as voiceSettings leaves them for absent keys.
control::Settings defaults() {
  control::Settings s;
  s.Idle = 2h;
  s.Cap = 300;
  s.Reserve = 5;
  return s;
}

TEST(VoiceSettings, EachSettingWithItsDefault) {
  struct Case {
    const char* key;
    const char* value;
    std::function<void(control::Settings&)> want;  // applied to the defaults
  };
  // Texts are matched without trimming or case folding, so "True" leaves voice off. Among the
  // numbers, "+1e3" loses its plus and gives 1000, "1e-400" is out of range but rounds to 0 and is
  // kept, and "1e400" becomes infinite in strtod and is refused, while a written "Inf" is
  // accepted. Unread counts are truncated, 2.9 to 2, and saturate from 2^63 on.
  const Case cases[] = {
      {"voice.feishu", "true", [](auto& s) { s.On = true; }},
      {"voice.feishu", "True", [](auto&) {}},
      {"voice.feishu", " true", [](auto&) {}},
      {"voice.output", "voice_only", [](auto& s) { s.VoiceOnly = true; }},
      {"voice.output", "voice_only ", [](auto&) {}},
      {"voice.output", "text", [](auto&) {}},
      {"voice.voice", " longhua_v2 ", [](auto& s) { s.Voice = " longhua_v2 "; }},
      {"voice.feishu_idle_off", "30m", [](auto& s) { s.Idle = 30min; }},
      {"voice.feishu_idle_off", "1h30m", [](auto& s) { s.Idle = 90min; }},
      {"voice.feishu_idle_off", "0", [](auto& s) { s.Idle = {}; }},
      {"voice.feishu_idle_off", "-1h", [](auto&) {}},
      {"voice.feishu_idle_off", "abc", [](auto&) {}},
      {"voice.feishu_idle_off", "30", [](auto&) {}},
      {"voice.feishu_monthly_cap", "12.5", [](auto& s) { s.Cap = 12.5; }},
      {"voice.feishu_monthly_cap", "0", [](auto& s) { s.Cap = 0; }},
      {"voice.feishu_monthly_cap", "+1e3", [](auto& s) { s.Cap = 1000; }},
      {"voice.feishu_monthly_cap", "Inf", [](auto& s) { s.Cap = kInf; }},
      {"voice.feishu_monthly_cap", "+infinity", [](auto& s) { s.Cap = kInf; }},
      {"voice.feishu_monthly_cap", "1e-400", [](auto& s) { s.Cap = 0; }},
      {"voice.feishu_monthly_cap", "abc", [](auto&) {}},
      {"voice.feishu_monthly_cap", "-5", [](auto&) {}},
      {"voice.feishu_monthly_cap", "-Inf", [](auto&) {}},
      {"voice.feishu_monthly_cap", "NaN", [](auto&) {}},
      {"voice.feishu_monthly_cap", "1e400", [](auto&) {}},
      {"voice.feishu_monthly_cap", " 300", [](auto&) {}},
      {"voice.feishu_monthly_cap", "300 ", [](auto&) {}},
      {"voice.feishu_monthly_cap", "+-1", [](auto&) {}},
      {"voice.feishu_monthly_cap", "", [](auto&) {}},
      {"voice.feishu_reserve", "0", [](auto& s) { s.Reserve = 0; }},
      {"voice.feishu_reserve", "Inf", [](auto& s) { s.Reserve = kInf; }},
      {"voice.feishu_reserve", "-1", [](auto&) {}},
      {"voice.feishu_reserve", "nan", [](auto&) {}},
      {"voice.feishu_unread_off", "2.9", [](auto& s) { s.Unread = 2; }},
      {"voice.feishu_unread_off", "3", [](auto& s) { s.Unread = 3; }},
      {"voice.feishu_unread_off", "0.5", [](auto& s) { s.Unread = 0; }},
      // A limit past what a count holds is never reached, as the largest count is not.
      {"voice.feishu_unread_off", "Inf", [](auto& s) { s.Unread = kMaxCount; }},
      {"voice.feishu_unread_off", "1e300", [](auto& s) { s.Unread = kMaxCount; }},
      {"voice.feishu_unread_off", "9223372036854775808", [](auto& s) { s.Unread = kMaxCount; }},
      {"voice.feishu_unread_off", "4611686018427387904", [](auto& s) { s.Unread = std::int64_t(1) << 62; }},
      {"voice.feishu_unread_off", "NaN", [](auto&) {}},
      {"voice.feishu_unread_off", "-3", [](auto&) {}},
      {"voice.feishu_unread_off", "1e400", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    control::Settings want = defaults();
    c.want(want);
    // One known key is set per row, so comparing all the fields also shows that a setting leaves
    // the others alone.
    control::Settings got = voiceSettings({{c.key, c.value}, {"voice.other", "x"}});
    EXPECT_EQ(got.On, want.On);
    EXPECT_EQ(got.VoiceOnly, want.VoiceOnly);
    EXPECT_EQ(got.Voice, want.Voice);
    EXPECT_EQ(got.Idle, want.Idle);
    // Infinity equals itself, so exact comparison covers the Inf rows; NaN would not, but amount()
    // has replaced it with the fallback.
    EXPECT_EQ(got.Cap, want.Cap);
    EXPECT_EQ(got.Reserve, want.Reserve);
    EXPECT_EQ(got.Unread, want.Unread);
  }
}

TEST(VoiceSettings, LanguageVoicesTrimmedAndBlankMeansNone) {
  // A name made of blanks yields no entry at all, so English is missing from the map instead of
  // mapping to an empty voice.
  auto v = voicesOf({{"voice.voice", "main"}, {"voice.voice_en", " \t "}, {"voice.voice_ja", " jv "}, {"voice.voice_ko", "kv"}});
  EXPECT_EQ(v.Main, "") << "the main voice is the controller's to give";
  EXPECT_EQ(v.ByLang, (std::map<std::string, std::string>{{"ja", "jv"}, {"ko", "kv"}}));
  EXPECT_TRUE(voicesOf({}).ByLang.empty());
}

TEST(Dashscope, AddressesOnTheProviderOrTheBase) {
  struct Case {
    const char* base;
    const char* speech;
    const char* rewrite;
  };
  // Trailing slashes go before the service paths are appended, so "8080//" does not lead to a
  // double slash, and a path such as /proxy stays in front of both. The schemes follow the base:
  // https gives wss, http gives ws.
  const Case cases[] = {
      {"", "wss://dashscope.aliyuncs.com/api-ws/v1/inference", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"https://dashscope-intl.aliyuncs.com", "wss://dashscope-intl.aliyuncs.com/api-ws/v1/inference",
       "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/api-ws/v1/inference", "http://127.0.0.1:8080/compatible-mode/v1"},
      {"http://127.0.0.1:8080/proxy/", "ws://127.0.0.1:8080/proxy/api-ws/v1/inference",
       "http://127.0.0.1:8080/proxy/compatible-mode/v1"},
  };
  for (const auto& c : cases) {
    auto at = dashscopeAt(c.base);
    ASSERT_TRUE(at) << c.base << ": " << at.error().Text();
    EXPECT_EQ(at->Speech, c.speech);
    EXPECT_EQ(at->Rewrite, c.rewrite);
  }
  for (const char* bad : {"dashscope.aliyuncs.com", "ftp://dashscope.aliyuncs.com", "wss://h", "http://", "http://h/?a=b"}) {
    auto at = dashscopeAt(bad);
    ASSERT_FALSE(at) << bad;
    EXPECT_EQ(at.error().Text(), "DASHSCOPE_BASE_URL: not an http or https address");
  }
  // An address on a private network is still another machine, and the speech key would travel
  // there in the clear.
  for (const char* clear : {"http://dashscope.aliyuncs.com", "http://10.0.0.7:8080"}) {
    auto at = dashscopeAt(clear);
    ASSERT_FALSE(at) << clear;
    EXPECT_EQ(at.error().Text(), "DASHSCOPE_BASE_URL: http only to this machine, else https");
  }
  EXPECT_TRUE(dashscopeAt("http://localhost:9"));
}

TEST(NewSpeaker, TheChainsFixedValues) {
  Dashscope at{"ws://127.0.0.1:1/api-ws/v1/inference", "http://127.0.0.1:1/compatible-mode/v1", {}};
  voice::Voices langs{"", {{"en", "ev"}}};
  voice::Speaker s = newSpeaker(at, "sk-1", nullptr, [&](const base::Context&) { return langs; }, base::Logger::Discard());
  EXPECT_EQ(s.Full, 800);
  EXPECT_EQ(s.Summary, 300);
  EXPECT_EQ(s.SegmentChars, 500);
  EXPECT_FALSE(s.Opus);
  EXPECT_EQ(s.Feishu, nullptr);
  ASSERT_TRUE(s.Rewriter);
  // The two addresses differ, so swapping Speech and Rewrite in newSpeaker would fail here and at
  // the speech client's URL.
  EXPECT_EQ(s.Rewriter->BaseURL, at.Rewrite);
  EXPECT_EQ(s.Rewriter->Key, "sk-1");
  EXPECT_EQ(s.Rewriter->Model, "qwen-flash");
  EXPECT_EQ(s.Rewriter->Timeout, 15s);
  EXPECT_FALSE(s.Rewriter->HTTP);
  EXPECT_EQ(s.Rewriter->InPrice, 0.15);
  EXPECT_EQ(s.Rewriter->OutPrice, 1.5);
  // The layers are held through base pointers, so the casts prove the concrete types: multilingual
  // synthesizer outside, speech client within.
  auto multi = std::dynamic_pointer_cast<const voice::Multilingual>(s.TTS);
  ASSERT_TRUE(multi);
  ASSERT_TRUE(multi->Voices);
  EXPECT_EQ(multi->Voices(base::Context::Background()).ByLang, langs.ByLang);
  auto cosy = std::dynamic_pointer_cast<const voice::CosyVoice>(multi->TTS);
  ASSERT_TRUE(cosy);
  EXPECT_EQ(cosy->URL, at.Speech);
  EXPECT_EQ(cosy->Key, "sk-1");
  EXPECT_EQ(cosy->Model, "cosyvoice-v3-flash");
  EXPECT_EQ(cosy->Voice, "longshuo_v3");
  EXPECT_EQ(cosy->SampleRate, 24000);
  EXPECT_EQ(cosy->Timeout, 90s);
  EXPECT_EQ(cosy->Price, 1.0);
}

}  // namespace
}  // namespace feishu
