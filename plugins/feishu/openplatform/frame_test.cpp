#include "plugins/feishu/openplatform/frame.h"

#include <gtest/gtest.h>

namespace openplatform {
namespace {

TEST(Frame, RoundTrip) {
  Frame f;
  f.seqID = 1ull << 40;
  f.logID = 300;
  f.service = -5;  // int32 is sign-extended on the wire and must come back
  f.method = kMethodData;
  f.headers = {{"type", "event"}, {"sum", "3"}, {"empty", ""}};
  f.payloadType = "json";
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
  EXPECT_FALSE(DecodeFrame(good.substr(0, good.size() - 5)));  // cut inside a field
  EXPECT_FALSE(DecodeFrame(good.substr(2)));                    // without SeqID
  // A header without a value is refused.
  EXPECT_FALSE(DecodeFrame(std::string("\x08\x01\x10\x01\x18\x01\x20\x01\x2a\x03\x0a\x01k", 13)));
  // Unknown fields of every wire type are skipped.
  std::string extra = good + std::string("\x50\x05\x5a\x02hi\x61" "12345678\x6d" "1234", 20);
  auto r = DecodeFrame(extra);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header("type"), "pong");
}

}  // namespace
}  // namespace openplatform
