#pragma once
// What to read aloud for a reply: its spoken block (spoken_block.h) as SSML capped at the longest
// reading, else a short reply verbatim, else a fixed notice; and whether a message asks for the
// text instead. Nothing here holds state; the speech strategies and the voice steps call it. The
// single steps, for its own tests, are in internal/spoken.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "plugins/feishu/spoken_block.h"
#include "plugins/feishu/voice/tts.h"

namespace feishu {

// Every estimate reads 4.166666666666667 characters that are not white space a second.
inline constexpr double kSpeakingRate = 4.166666666666667;
inline constexpr base::Duration kLongestReading = std::chrono::seconds(120);
inline constexpr int kShortReply = 80;  // characters

// The sentence that closes a cut reading, and the notice read when there is nothing to say; the
// voice-only forms tell the person how to get the text.
inline constexpr std::string_view kTail = "其余细节在文字里。";
inline constexpr std::string_view kTailVoiceOnly = "其余细节,回一句文字。";
inline constexpr std::string_view kNotice = "有新回复,详见文字。";
inline constexpr std::string_view kNoticeVoiceOnly = "有新回复,要看文字,回一句文字。";

// saysOf is what to say for a reply: its spoken block as SSML, else the reply read verbatim when it
// is short, else the notice.
voice::Utterance saysOf(std::string_view text, bool voiceOnly);

// asksForText tells whether a message asks for the text of a reply that was only read aloud.
bool asksForText(std::string_view text);

}  // namespace feishu
