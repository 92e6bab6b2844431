#pragma once
// Converting one MP3 stream to the Ogg/Opus file a Feishu audio message needs, with ffmpeg, and
// measuring its length with ffprobe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace voice {

using namespace std::chrono_literals;

// Converting and measuring one MP3 get this long at most, whatever the caller allows: ffmpeg needs
// a few seconds for the longest reading, and the follow loop waits meanwhile.
inline constexpr base::Duration kConvertTimeout = 60s;
// No script takes longer to read: the spoken markup caps a reading at two minutes, and a segment
// of 500 runes read slowly takes about three. Longer audio is not speech of the reply, and is
// refused before anything is uploaded.
inline constexpr std::int64_t kMaxAudioMs = 10 * 60 * 1000;

struct OpusLimits {
  base::Duration timeout = kConvertTimeout;
  std::int64_t maxMs = kMaxAudioMs;
};

// ConvertOpus is Opus within limits: ffmpeg and ffprobe stop when the timeout passes, and audio
// longer than maxMs fails, told by the MP3's frames before ffmpeg runs and by ffprobe after.
base::Error ConvertOpus(const base::Context& ctx, std::string_view mp3, std::string& ogg, std::int64_t& ms,
                        const OpusLimits& limits);

// Opus converts mp3 into ogg and gives its duration in milliseconds. A failed conversion leaves
// both empty, but for a failed read of the converted file, which keeps the measured duration.
base::Error Opus(const base::Context& ctx, std::string_view mp3, std::string& ogg, std::int64_t& ms);

// The shape of a converter such as Opus.
using OpusFunc = std::function<base::Error(const base::Context&, std::string_view, std::string&, std::int64_t&)>;

// headline shortens a program's output for an error text: trimmed, cut before the first line feed,
// ":" or "{", at most 80 bytes.
std::string headline(std::string_view output);

}  // namespace voice
