/*
 * Checks the header reader and the joiner on streams built from synthetic frames, with ID3 tags
 * made by the two helpers here. The joined result is compared byte for byte with the frames that
 * should remain, and failures by their full error text, so a changed wording breaks these tests
 * too.
 */
#include "plugins/feishu/voice/mp3.h"

#include <gtest/gtest.h>

#include "testing/fakespeech/mp3.h"

namespace voice {
namespace {

using fakespeech::FrameShape;
using fakespeech::MP3;
using fakespeech::MP3Frame;

// The size field counts neither the 10-byte header nor the footer, so the tag is size + 10 bytes
// long, or size + 20 with a footer. The size is split into four groups of seven bits, as id3Size
// reads it.
std::string id3v2(std::size_t size, bool footer = false) {
  std::string t = "ID3";
  t += {4, 0, static_cast<char>(footer ? 0x10 : 0)};
  t += {static_cast<char>((size >> 21) & 0x7F), static_cast<char>((size >> 14) & 0x7F),
        static_cast<char>((size >> 7) & 0x7F), static_cast<char>(size & 0x7F)};
  return t + std::string(size + (footer ? 10 : 0), 'T');
}

// 3 + 125 makes exactly the 128 bytes by which the tag is recognised at the end of a part.
std::string id3v1() { return "TAG" + std::string(125, 't'); }

TEST(MP3, FrameHeaders) {
  struct {
    const char* name;
    std::string bytes;
    int length, rate, mono;
    bool mpeg1;
  } good[] = {
      {"MPEG-1 128k 44.1k stereo", MP3Frame({3, 9, 0, false, false}), 417, 44100, 0, true},
      {"MPEG-1 padded", MP3Frame({3, 9, 0, false, true}), 418, 44100, 0, true},
      {"MPEG-2 64k 24k mono", MP3Frame(), 192, 24000, 1, false},
      {"MPEG-2.5 8k 8k", MP3Frame({0, 1, 2, true, false}), 72, 8000, 1, false},
  };
  for (const auto& c : good) {
    auto f = frameHeader(c.bytes);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->length, c.length) << c.name;
    EXPECT_EQ(f->rate, c.rate) << c.name;
    EXPECT_EQ(f->mono, c.mono) << c.name;
    EXPECT_EQ(f->mpeg1, c.mpeg1) << c.name;
  }
  std::string h = MP3Frame();
  // Changes one byte of a valid header, so that each bad case below fails for a single reason.
  auto with = [&](int i, int b) {
    std::string x = h;
    x[i] = static_cast<char>(b);
    return x;
  };
  std::string bad[] = {
      h.substr(0, 3),                        // short
      with(0, 0xFE),                         // no sync
      with(1, 0xE0 | 1 << 3 | 1 << 1),       // reserved version
      with(1, 0xE0 | 2 << 3 | 2 << 1),       // Layer II
      with(2, 0x04),                         // free format
      with(2, 0xF4),                         // bitrate 15
      with(2, 0x8C),                         // rate 3
  };
  for (const auto& b : bad) {
    auto f = frameHeader(b);
    ASSERT_FALSE(f);
    // Every refusal must be this same error, because callers match it with Is rather than by text.
    EXPECT_TRUE(f.error().Is(ErrNotFrame()));
  }
}

TEST(MP3, JoinsFramesDroppingTagsAndHeads) {
  FrameShape stereo1{3, 9, 0, false, false};
  std::string a = MP3Frame(stereo1, "Xing") + MP3(2, stereo1);
  // The second Xing frame is not at the head of the part, so it must survive the join.
  std::string b = id3v2(20) + MP3Frame(stereo1, "Info") + MP3(1, stereo1) + MP3Frame(stereo1, "Xing") + id3v1();
  // The tag takes 10 + 5 + 10 bytes with its footer. The last frame has 100 of its 417 bytes and
  // must vanish without an error.
  std::string c = id3v2(5, true) + MP3Frame(stereo1, "VBRI") + MP3(2, stereo1) + MP3Frame(stereo1).substr(0, 100);
  auto joined = JoinMP3({a, b, c});
  ASSERT_TRUE(joined) << joined.error().Text();
  // Information frames go only at the head of a part; the cut last frame is dropped.
  EXPECT_EQ(*joined, MP3(2, stereo1) + MP3(1, stereo1) + MP3Frame(stereo1, "Xing") + MP3(2, stereo1));

  FrameShape mono2{};
  auto info = JoinMP3({MP3Frame(mono2, "Info") + MP3(1, mono2)});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, MP3(1, mono2)) << "the Info header of a mono MPEG-2 frame sits at byte 13";
}

TEST(MP3, JoinFailures) {
  // rate16 differs from the default shape only in its sample rate and stereo only in its channels,
  // so each half of the joiner's comparison is tested alone.
  FrameShape rate24{}, rate16{2, 8, 2, true, false}, stereo{2, 8, 1, false, false};
  // A default frame is 192 bytes long, so the walk meets the garbage at byte 192, the offset the
  // error must name.
  std::string garbage = MP3(1) + "garbage" + MP3(1);
  struct {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{MP3(1), id3v2(30)}, "mp3 part 1: no audio"},
      {{MP3(1), id3v2(30).substr(0, 12)}, "mp3 part 1: no audio"},  // a tag longer than its part
      {{MP3(1), ""}, "mp3 part 1: no audio"},
      {{MP3(2, rate24), MP3(1, rate16)}, "mp3 part 1: 16000 Hz, 1 mono, not 24000 Hz, 1 mono"},
      {{MP3(1, stereo), MP3(1, rate24)}, "mp3 part 1: 24000 Hz, 1 mono, not 24000 Hz, 0 mono"},
      {{MP3(1), garbage}, "mp3 part 1 at byte 192: not an MPEG audio layer III frame"},
      {{}, "mp3: no audio"},
      {{MP3Frame({}, "Xing")}, "mp3: no audio"},
      {{MP3Frame().substr(0, 50)}, "mp3: no audio"},
  };
  for (const auto& c : cases) {
    auto j = JoinMP3(c.parts);
    ASSERT_FALSE(j) << c.want;
    EXPECT_EQ(j.error().Text(), c.want);
  }
  // The added part number and offset must not hide the cause from Is.
  EXPECT_TRUE(JoinMP3({MP3(1), garbage}).error().Is(ErrNotFrame()));
}

}  // namespace
}  // namespace voice
