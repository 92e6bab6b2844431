#pragma once
// MP3 frames made in tests: headers that a decoder accepts, with silent (zero) data; and a tone
// that ffmpeg encodes, for tests that decode what the service sent.
#include <cstdio>
#include <string>
#include <string_view>

namespace fakespeech {

struct FrameShape {
  int version = 2;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int bitrate = 8;  // index 1 to 14
  int rate = 1;     // index 0 to 2: MPEG-2 22050, 24000, 16000 Hz
  bool mono = true;
  bool padding = false;
};

// MP3Frame builds one Layer III frame. A tag ("Xing", "Info" or "VBRI") is written where readers
// look for a VBR information header; fill marks the data so that frames can be told apart.
inline std::string MP3Frame(FrameShape s = {}, std::string_view tag = {}, char fill = 0) {
  static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static constexpr int kBit1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kBit2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  bool mpeg1 = s.version == 3;
  int length = (mpeg1 ? 144000 * kBit1[s.bitrate] : 72000 * kBit2[s.bitrate]) / kRates[s.version][s.rate] + s.padding;
  std::string f(length, fill);
  f[0] = static_cast<char>(0xFF);
  f[1] = static_cast<char>(0xE0 | s.version << 3 | 1 << 1 | 1);
  f[2] = static_cast<char>(s.bitrate << 4 | s.rate << 2 | (s.padding ? 2 : 0));
  f[3] = static_cast<char>(s.mono ? 0xC0 : 0x00);
  if (!tag.empty()) {
    std::size_t side = mpeg1 ? (s.mono ? 17 : 32) : (s.mono ? 9 : 17);
    f.replace(tag == "VBRI" ? 36 : 4 + side, 4, tag);
  }
  return f;
}

// MP3 is a stream of n frames, marked 'a', 'b', ... in turn.
inline std::string MP3(int n, FrameShape s = {}) {
  std::string out;
  for (int i = 0; i < n; ++i) out += MP3Frame(s, {}, static_cast<char>('a' + i % 26));
  return out;
}

// Tone is a real MP3 of a 440 Hz tone, mono at 24000 Hz, as ffmpeg encodes it; empty when ffmpeg
// cannot run.
inline std::string Tone(double seconds = 0.5) {
  std::string cmd = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                    " -ac 1 -ar 24000 -f mp3 pipe:1 < /dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

}  // namespace fakespeech
