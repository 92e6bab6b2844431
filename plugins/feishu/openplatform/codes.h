#pragma once
// The result codes of the Feishu open platform that this program acts on.
#include <cstdint>

namespace openplatform {

// Too many requests: with HTTP 429 (400 on some older APIs), and a reset time in the header
// x-ogw-ratelimit-reset.
inline constexpr std::int64_t kRateLimited = 99991400;
// Messages sent to one user too often.
inline constexpr std::int64_t kSendTooOften = 230020;
// The app's bot ability is off.
inline constexpr std::int64_t kBotOff = 230006;
// The app lacks the scope the call needs.
inline constexpr std::int64_t kScopeMissing = 99991672;

}  // namespace openplatform
