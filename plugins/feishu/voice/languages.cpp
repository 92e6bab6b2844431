#include "plugins/feishu/voice/languages.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace voice {

namespace {

// The account setting that names each language's voice.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLanguageSettings{{
    {"en", "voice.voice_en"},
    {"ja", "voice.voice_ja"},
    {"ko", "voice.voice_ko"},
}};

}  // namespace

const std::string& Voices::For(const Lang& lang) const {
  auto it = ByLang.find(lang);
  return it != ByLang.end() && !it->second.empty() ? it->second : Main;
}

Voices LanguageVoices(std::string main, const std::function<std::string(std::string_view key)>& setting) {
  Voices v{std::move(main), {}};
  for (const auto& [lang, key] : kLanguageSettings) {
    std::string name(base::TrimSpace(setting(key)));
    if (!name.empty()) v.ByLang.emplace(lang, std::move(name));
  }
  return v;
}

}  // namespace voice
