#pragma once
// Joining the MP3 streams of one utterance's pieces into one stream, frame by frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace voice {

// What a frame header tells.
struct mp3Frame {
  int length = 0;  // bytes, header included
  int rate = 0;    // Hz
  int mono = 0;    // 1 for a single channel, else 0
  bool mpeg1 = false;

  // vbrTag tells whether the frame (its bytes) is a Xing, Info or VBRI information frame.
  bool vbrTag(std::string_view frame) const;
};

// The error of every header that is no MPEG audio Layer III frame header.
const base::Error& ErrNotFrame();

// frameHeader reads the header at the start of b.
base::Result<mp3Frame> frameHeader(std::string_view b);

// mp3Millis is the playing time of an MP3 stream by its frame headers, without decoding; none when
// a header is not one or the sample rate changes, which leaves the question to a decoder.
std::optional<std::int64_t> mp3Millis(std::string_view mp3);

// JoinMP3 joins the parts into one stream: tags and the information frame at the head of each part
// are dropped, and every frame must have the first frame's sample rate and channel count.
base::Result<std::string> JoinMP3(const std::vector<std::string>& parts);

}  // namespace voice
