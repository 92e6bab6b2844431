/*
 * Walks MP3 data frame by frame without decoding it: each four-byte header gives the frame's
 * length, and so the place where the next header must start. mp3Millis and JoinMP3 share this
 * walk: both skip an ID3v2 tag at the head, stop at a closing ID3v1 tag or a cut last frame, and
 * give up on bytes that are no header. The one sums samples into a playing time, the other checks
 * that the frames agree and copies them into one stream.
 */
#include "plugins/feishu/voice/mp3.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace voice {

namespace {

// Indexed by the header's two version bits, then its two rate bits; frameHeader refuses version 1
// and rate 3, so it never divides by the zeros.
constexpr std::array<std::array<int, 3>, 4> kRates{{
    {11025, 12000, 8000},   // MPEG-2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
}};
// Kilobits a second by the four bitrate bits. frameHeader refuses 0 and 15, so 15 entries are
// enough.
constexpr std::array<int, 15> kBitrates1{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 15> kBitrates2{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

}  // namespace

const base::Error& ErrNotFrame() {
  static const base::Error e = base::Error::New("not an MPEG audio layer III frame");
  return e;
}

base::Result<mp3Frame> frameHeader(std::string_view b) {
  if (b.size() < 4 || at(b, 0) != 0xFF || (at(b, 1) & 0xE0) != 0xE0) return base::Fail(ErrNotFrame());
  int version = (at(b, 1) >> 3) & 3;
  int layer = (at(b, 1) >> 1) & 3;
  int bitrate = at(b, 2) >> 4;
  int rate = (at(b, 2) >> 2) & 3;
  if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3) return base::Fail(ErrNotFrame());
  mp3Frame f;
  f.mpeg1 = version == 3;
  f.rate = kRates[version][rate];
  f.mono = (at(b, 3) >> 6) == 3 ? 1 : 0;
  int padding = (at(b, 2) >> 1) & 1;
  int kbps = f.mpeg1 ? kBitrates1[bitrate] : kBitrates2[bitrate];
  // The factor is the samples of a frame / 8 * 1000: 144000 for 1152 samples, 72000 for 576. The
  // division drops its fraction before the padding byte is added: 144000 * 128 / 44100 gives 417,
  // or 418 when padded.
  f.length = (f.mpeg1 ? 144000 : 72000) * kbps / f.rate + padding;
  return f;
}

bool mp3Frame::vbrTag(std::string_view frame) const {
  // Xing and Info follow the 4 header bytes and the side information, whose size depends on
  // version and channels: in a mono MPEG-2 frame they start at byte 13. VBRI starts at byte 36 in
  // every shape.
  std::size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  if (frame.size() >= side + 8) {
    std::string_view tag = frame.substr(4 + side, 4);
    if (tag == "Xing" || tag == "Info") return true;
  }
  return frame.size() >= 40 && frame.substr(36, 4) == "VBRI";
}

namespace {

// id3Size is the length of the ID3v2 tag at the head of an MP3 stream, or 0 when it has none: a
// synchsafe size, seven bits a byte, and ten more bytes for a footer; at most the whole part.
std::size_t id3Size(std::string_view part) {
  if (part.size() < 10 || !part.starts_with("ID3")) return 0;
  std::size_t size = ((std::size_t(at(part, 6) & 0x7F) << 21) | (std::size_t(at(part, 7) & 0x7F) << 14) |
                      (std::size_t(at(part, 8) & 0x7F) << 7) | std::size_t(at(part, 9) & 0x7F)) +
                     10 + ((at(part, 5) & 0x10) ? 10 : 0);
  // The limit keeps the callers' remove_prefix within the part when a tag claims more bytes than
  // there are.
  return std::min(size, part.size());
}

}  // namespace

std::optional<std::int64_t> mp3Millis(std::string_view mp3) {
  mp3.remove_prefix(id3Size(mp3));
  std::uint64_t samples = 0;
  std::optional<int> rate;
  for (std::size_t off = 0; off < mp3.size();) {
    std::string_view rest = mp3.substr(off);
    // This must come before frameHeader, which would refuse "TAG" and turn the whole answer into
    // none.
    if (rest.size() == 128 && rest.starts_with("TAG")) break;
    auto f = frameHeader(rest);
    if (!f || (rate && f->rate != *rate)) return std::nullopt;
    if (static_cast<std::size_t>(f->length) > rest.size()) break;
    rate = f->rate;
    samples += f->mpeg1 ? 1152 : 576;  // Layer III samples a frame
    off += f->length;
  }
  if (!rate) return std::nullopt;
  return static_cast<std::int64_t>(samples * 1000 / static_cast<std::uint64_t>(*rate));
}

base::Result<std::string> JoinMP3(const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  int rate = 0, mono = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    std::string_view part = parts[p];
    part.remove_prefix(id3Size(part));
    if (part.empty()) return base::Fail(base::Error::Format("mp3 part {}: no audio", p));
    for (std::size_t off = 0, n = 0; off < part.size(); ++n) {
      std::string_view rest = part.substr(off);
      if (rest.size() == 128 && rest.starts_with("TAG")) break;  // ID3v1
      auto f = frameHeader(rest);
      if (!f) return base::Fail(base::Error::Wrapf(f.error(), "mp3 part {} at byte {}: {}", p, off, f.error()));
      if (static_cast<std::size_t>(f->length) > rest.size()) break;  // a cut last frame
      if (first) {
        rate = f->rate;
        mono = f->mono;
        first = false;
      } else if (f->rate != rate || f->mono != mono) {
        return base::Fail(base::Error::Format("mp3 part {}: {} Hz, {} mono, not {} Hz, {} mono", p, f->rate,
                                              f->mono, rate, mono));
      }
      std::string_view frame = rest.substr(0, f->length);
      // n counts the frames of this part, so only its first one can be dropped; its rate and
      // channels were checked all the same.
      if (n > 0 || !f->vbrTag(frame)) out.append(frame);
      off += f->length;
    }
  }
  // Reached, for instance, with no parts at all, or when they held only information frames or cut
  // ones.
  if (out.empty()) return base::Fail(base::Error::New("mp3: no audio"));
  return out;
}

}  // namespace voice
