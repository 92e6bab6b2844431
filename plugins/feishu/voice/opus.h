#pragma once
// Converting one MP3 stream to the Ogg/Opus file a Feishu audio message needs, with ffmpeg, and
// measuring its length with ffprobe.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace voice {

// Opus converts mp3 into ogg and gives its duration in milliseconds. A failed conversion leaves
// both empty, but for a failed read of the converted file, which keeps the measured duration.
base::Error Opus(const base::Context& ctx, std::string_view mp3, std::string& ogg, std::int64_t& ms);

// The shape of a converter such as Opus.
using OpusFunc = std::function<base::Error(const base::Context&, std::string_view, std::string&, std::int64_t&)>;

// headline shortens a program's output for an error text: trimmed, cut before the first line feed,
// ":" or "{", at most 80 bytes.
std::string headline(std::string_view output);

}  // namespace voice
