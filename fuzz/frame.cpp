// The long connection's binary frames: decoding, and the round trip of a decoded frame, which
// must encode to bytes that decode to the same frame and encode alike again.
#include "fuzz/fuzz.h"
#include "plugins/feishu/openplatform/frame.h"

namespace {

bool same(const openplatform::Frame& a, const openplatform::Frame& b) {
  return a.seqID == b.seqID && a.logID == b.logID && a.service == b.service && a.method == b.method &&
         a.headers == b.headers && a.payloadEncoding == b.payloadEncoding && a.payloadType == b.payloadType &&
         a.payload == b.payload && a.logIDNew == b.logIDNew;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = openplatform::DecodeFrame(fuzz::Bytes(data, size));
  if (!f) return 0;
  std::string once = openplatform::EncodeFrame(*f);
  auto again = openplatform::DecodeFrame(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*f, *again));
  FUZZ_CHECK(openplatform::EncodeFrame(*again) == once);
  return 0;
}
