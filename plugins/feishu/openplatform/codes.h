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

// The tenant access token is invalid or expired: fetch a new one and try once more.
inline constexpr std::int64_t kTokenCodes[] = {99991663, 99991664, 99991671};

// The long-connection endpoint is busy for a while (besides the code 1): try again.
inline constexpr std::int64_t kEndpointBusy = 1000040343;
// A refused long-connection handshake: this status with this auth code means the app holds too many
// connections already.
inline constexpr int kHandshakeTooMany = 514;
inline constexpr std::int64_t kTooManyConnections = 1000040350;

}  // namespace openplatform
