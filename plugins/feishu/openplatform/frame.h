#pragma once
// The long connection's binary frames: two small proto2 messages, written and read by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace openplatform {

inline constexpr std::int32_t kMethodControl = 0;
inline constexpr std::int32_t kMethodData = 1;

struct Frame {
  std::uint64_t seqID = 0;
  std::uint64_t logID = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadEncoding;
  std::string payloadType;
  std::string payload;
  std::string logIDNew;

  std::string Header(std::string_view key) const;
  void SetHeader(std::string_view key, std::string value);
};

std::string EncodeFrame(const Frame& f);
// DecodeFrame refuses a frame without one of its required fields (1 to 4, and both of a header's).
base::Result<Frame> DecodeFrame(std::string_view bytes);

}  // namespace openplatform
