#pragma once
// How the voice subsystem sends an audio message: through a Sender that the bridge's Feishu channel
// serves. A refusal comes back as the bridge's SendError with its retry advice, and Retry follows it.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/send/send.h"

namespace voice {

using feishu::Retry;
using feishu::RetryBound;
using feishu::SendError;

class Sender {
 public:
  virtual ~Sender() = default;
  // Audio sends Ogg/Opus bytes of the given length (milliseconds) to the receiver's open_id; the
  // key makes a repeated send the same message.
  virtual base::Error Audio(const base::Context& ctx, const std::string& openID, const std::string& opus,
                            std::int64_t durationMs, const std::string& key) = 0;
};

}  // namespace voice
