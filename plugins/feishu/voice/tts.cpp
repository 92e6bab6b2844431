#include "plugins/feishu/voice/tts.h"

#include <unicode/uscript.h>

#include "base/strings.h"

namespace voice {

int Billable(std::string_view text) {
  int n = 0;
  for (std::size_t i = 0, w = 0; i < text.size(); i += w) {
    char32_t r = base::DecodeRune(text, i, &w);  // an invalid byte is one U+FFFD of width 1
    bool wide = (r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF);
    if (!wide) {
      UErrorCode err = U_ZERO_ERROR;
      UScriptCode s = uscript_getScript(static_cast<UChar32>(r), &err);
      wide = U_SUCCESS(err) &&
             (s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_HANGUL);
    }
    n += wide ? 2 : 1;
  }
  return n;
}

// The same as replacing every match of "<[^>]*>": a match runs from a "<" to the first ">" after
// it, and once no ">" follows there is no further match.
std::string Plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0;;) {
    std::size_t lt = text.find('<', i);
    std::size_t gt = lt == std::string_view::npos ? lt : text.find('>', lt);
    if (gt == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
}

std::size_t AudioBound(int billable) {
  if (billable <= 0) return kAudioFloor;
  auto chars = static_cast<std::size_t>(billable);
  if (chars >= (kAudioCap - kAudioFloor) / kAudioPerChar) return kAudioCap;
  return kAudioFloor + chars * kAudioPerChar;
}

}  // namespace voice
