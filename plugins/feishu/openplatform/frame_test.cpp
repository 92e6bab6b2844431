/*
 * Checks the frame codec, partly against literal bytes, and the joining, limits and expiry of
 * SplitSets. The SplitSets tests build their split frames with part and turn Add's result into one
 * comparable text with added. Times are plain values passed to the calls, so no test sleeps.
 */
#include "plugins/feishu/openplatform/frame.h"

#include <gtest/gtest.h>

namespace openplatform {
namespace {

using namespace std::chrono_literals;

TEST(Frame, RoundTrip) {
  Frame f;
  // Beyond 32 bits, so that a value cut to half its width would show.
  f.seqID = 1ull << 40;
  f.logID = 300;
  f.service = -5;  // int32 is sign-extended on the wire and must come back
  f.method = kMethodData;
  f.headers = {{"type", "event"}, {"sum", "3"}, {"empty", ""}};
  f.payloadType = "json";
  // The length is given because the payload holds a zero byte, where a plain literal would end:
  // seven characters, the zero and the x make nine.
  f.payload = std::string("{\"a\":1}\0x", 9);
  f.logIDNew = "n1";
  auto back = DecodeFrame(EncodeFrame(f));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->seqID, f.seqID);
  EXPECT_EQ(back->logID, 300u);
  EXPECT_EQ(back->service, -5);
  EXPECT_EQ(back->method, kMethodData);
  EXPECT_EQ(back->headers, f.headers);
  EXPECT_EQ(back->Header("sum"), "3");
  EXPECT_EQ(back->payloadType, "json");
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->logIDNew, "n1");
}

TEST(Frame, PingHasRequiredFieldsOnly) {
  Frame f;
  // Field 3 has the tag 0x18 and 33 is 0x21. The header's 0x2a 0x0c announces twelve bytes: two of
  // tag and length and four of text, once for the key and once for the value.
  f.service = 33;
  f.SetHeader("type", "ping");
  std::string b = EncodeFrame(f);
  // seq 0, log 0, service 33, method 0, one header, empty encoding, type and log id; no payload
  EXPECT_EQ(b, std::string("\x08\x00\x10\x00\x18\x21\x20\x00\x2a\x0c\x0a\x04type\x12\x04ping\x32\x00\x3a\x00\x4a\x00", 28));
}

TEST(Frame, Refusals) {
  Frame f;
  f.SetHeader("type", "pong");
  std::string good = EncodeFrame(f);
  // The last three fields are empty and take two bytes each, so five bytes less leaves the tag
  // 0x32 without its length.
  EXPECT_FALSE(DecodeFrame(good.substr(0, good.size() - 5)));  // cut inside a field
  // SeqID 0 is the first two bytes, 0x08 0x00. What remains reads well and fails only on the check
  // for required fields.
  EXPECT_FALSE(DecodeFrame(good.substr(2)));                    // without SeqID
  // A header without a value is refused.
  EXPECT_FALSE(DecodeFrame(std::string("\x08\x01\x10\x01\x18\x01\x20\x01\x2a\x03\x0a\x01k", 13)));
  // Unknown fields of every wire type are skipped.
  std::string extra = good + std::string("\x50\x05\x5a\x02hi\x61" "12345678\x6d" "1234", 20);
  // The added tags are fields 10 to 13 with wire types 0, 2, 1 and 5; with their values they take
  // 2 + 4 + 9 + 5 = 20 bytes.
  auto r = DecodeFrame(extra);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header("type"), "pong");
}

// The largest int64 is read and one more gives none, not a wrapped number. The texts 0x10 and 1e3
// begin with a valid digit, so they show that a partial read is not enough.
TEST(Frame, ParseDecimal) {
  struct {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}},
      {"", {}}, {"-1", {}}, {"+1", {}}, {" 1", {}}, {"1 ", {}}, {"0x10", {}}, {"1e3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << c.in;
}

// The numbers are taken as text so that tests can also pass malformed ones.
Frame part(std::string id, std::string sum, std::string seq) {
  Frame f;
  f.method = kMethodData;
  f.SetHeader("message_id", std::move(id));
  f.SetHeader("sum", std::move(sum));
  f.SetHeader("seq", std::move(seq));
  return f;
}

// Add's three outcomes, as the long connection sees them.
std::string added(SplitSets& s, const Frame& f, std::string payload, base::Mono at = {}) {
  // The outer result tells a refusal, the inner optional tells waiting from whole. Tests where age
  // plays no part leave the time at its default.
  auto r = s.Add(f, std::move(payload), at);
  if (!r) return "refused: " + r.error().Text();
  return *r ? "whole: " + **r : "waiting";
}

TEST(SplitSets, PartsAreJoinedInOrderWhateverTheirArrival) {
  SplitSets s;
  Frame whole;
  whole.SetHeader("sum", "1");
  EXPECT_EQ(added(s, whole, "{}"), "whole: {}");
  EXPECT_EQ(added(s, Frame{}, "{}"), "whole: {}") << "no sum: not split";
  EXPECT_EQ(added(s, part("m", "3", "2"), "c"), "waiting");
  EXPECT_EQ(added(s, part("n", "2", "1"), "y"), "waiting");
  EXPECT_EQ(added(s, part("m", "3", "0"), "a"), "waiting");
  // Only seqs 0 and 2 are held after this, so three arrivals do not complete the set of three.
  EXPECT_EQ(added(s, part("m", "3", "0"), "A"), "waiting") << "a part again replaces the first";
  EXPECT_EQ(added(s, part("m", "3", "1"), "b"), "whole: Abc");
  // Completing m removed it, while n, whose parts came in between, still waits.
  EXPECT_EQ(s.Sets(), 1u);
  EXPECT_EQ(added(s, part("n", "2", "0"), "x"), "whole: xy");
  EXPECT_EQ(s.Sets(), 0u);
  EXPECT_EQ(s.Bytes(), 0u);
  // Finished sets do not count as dropped.
  EXPECT_EQ(s.Dropped(), 0u);
}

TEST(SplitSets, MalformedOrOversizedPartsAreRefusedAndTheirSetDropped) {
  SplitLimits limits;
  // Just small enough for the last case: one byte of id, one of the first part and 99 of the
  // second make 101.
  limits.setBytes = 100;
  struct {
    const char* name;
    Frame frame;
    std::size_t size;
    const char* text;
  } cases[] = {
      // A sum this large once sized a vector before any second part came.
      {"sum of two billion", part("m", "2000000000", "0"), 1, "split payload of 2000000000 parts refused"},
      {"sum past int64", part("m", "99999999999999999999", "0"), 1, "split frame refused, its sum is no number"},
      {"negative sum", part("m", "-2", "0"), 1, "split frame refused, its sum is no number"},
      {"seq past the sum", part("m", "3", "3"), 1, "split frame refused, its seq is out of range"},
      {"seq no number", part("m", "3", "one"), 1, "split frame refused, its seq is out of range"},
      {"sum unlike its set's", part("m", "4", "1"), 1, "split payload refused, its parts disagree on the sum"},
      {"set over its bytes", part("m", "3", "1"), 99, "split payload over 100 bytes refused"},
  };
  for (const auto& c : cases) {
    // Each case starts anew with part 0 of m already held, so that the effect of the refusal on
    // that set can be seen.
    SplitSets s(limits);
    ASSERT_EQ(added(s, part("m", "3", "0"), "a"), "waiting");
    EXPECT_EQ(added(s, c.frame, std::string(c.size, 'x')), std::string("refused: ") + c.text) << c.name;
    // Frames refused on their own headers leave the held set alone; a clash with its sum or with
    // the byte limit drops it.
    bool dropped = std::string_view(c.text).starts_with("split payload refused") ||
                   std::string_view(c.text).starts_with("split payload over");
    EXPECT_EQ(s.Sets(), dropped ? 0u : 1u) << c.name;
    // The set still held is whole with its other parts; the one dropped starts again.
    EXPECT_EQ(added(s, part("m", "3", "1"), "b"), "waiting") << c.name;
    // If the set was kept, parts 0, 1 and 2 are now together. If it was dropped, only 1 and 2 have
    // come since.
    EXPECT_EQ(added(s, part("m", "3", "2"), "c"), dropped ? "waiting" : "whole: abc") << c.name;
  }
}

TEST(SplitSets, IncompleteSetsAreBoundedOldestDroppedFirst) {
  SplitLimits limits;
  limits.sets = 3;
  limits.bytes = 1000;
  SplitSets s(limits);
  base::Mono t0{};
  std::string big(300, 'x');
  // Sets 3 and 4 push out 0 and 1, which leaves 2, 3 and 4.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(added(s, part(std::to_string(i), "2", "0"), "p", t0 + i * 1s), "waiting");
  EXPECT_EQ(s.Sets(), 3u);
  EXPECT_EQ(s.Dropped(), 2u);
  EXPECT_EQ(added(s, part("0", "2", "1"), "q"), "waiting") << "the oldest went first";
  EXPECT_EQ(s.Dropped(), 1u) << "and made room for it again";
  EXPECT_EQ(added(s, part("4", "2", "1"), "q"), "whole: pq") << "the newest stayed";
  // Bytes: three parts of 300 fill the room; a fourth makes the oldest go.
  SplitSets b(limits);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(added(b, part(std::to_string(i), "3", "0"), big, t0 + i * 1s), "waiting");
  // Each set costs 301 bytes with its id, 903 for the three. Another 300 would make 1203, and set
  // 0, though the oldest, is the one growing, so set 1 goes and 902 remain.
  EXPECT_EQ(added(b, part("0", "3", "1"), big, t0 + 5s), "waiting");
  EXPECT_LE(b.Bytes(), 1000u);
  EXPECT_EQ(b.Sets(), 2u);
  EXPECT_EQ(b.Dropped(), 1u);
  EXPECT_EQ(added(b, part("0", "3", "2"), "z"), "whole: " + big + big + "z") << "not the set just grown";
  EXPECT_EQ(added(b, part("1", "3", "1"), "y"), "waiting");
  EXPECT_EQ(added(b, part("1", "3", "2"), "z"), "waiting") << "set 1 went";
}

TEST(SplitSets, IncompleteSetsExpire) {
  SplitSets s;  // ten seconds
  base::Mono t0{};
  // With nothing held there is no time to wake for.
  EXPECT_FALSE(s.Next());
  ASSERT_EQ(added(s, part("a", "2", "0"), "x", t0), "waiting");
  ASSERT_EQ(added(s, part("b", "2", "0"), "x", t0 + 4s), "waiting");
  EXPECT_EQ(s.Next(), t0 + 10s);
  s.Expire(t0 + 9s);
  EXPECT_EQ(s.Sets(), 2u);
  // A wait of exactly ten seconds is already too long; one of nine, above, was not.
  s.Expire(t0 + 10s);
  EXPECT_EQ(s.Sets(), 1u);
  EXPECT_EQ(s.Dropped(), 1u);
  // Set b came at four seconds, so it ends at fourteen.
  EXPECT_EQ(s.Next(), t0 + 14s);
  EXPECT_EQ(added(s, part("a", "2", "1"), "y", t0 + 11s), "waiting") << "its first part is gone";
}

}  // namespace
}  // namespace openplatform
