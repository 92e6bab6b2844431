#pragma once
// How the voice subsystem sends an audio message: through a Sender that the bridge's Feishu channel
// serves. A refusal comes back as a SendError with its retry advice; the channel's refusals of every
// other send are the same type, and Retry follows that advice for both.
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace voice {

// A failed send: found through any wrapping of the error.
struct SendError {
  base::Duration Wait{};   // how long to wait before trying again; zero when permanent
  bool Permanent = false;  // trying again is useless
  std::string What;

  // Err is the error that carries this refusal; its text is What, and cause what led to it.
  base::Error Err(const base::Error& cause = {}) const { return base::Error::WithPayload(What, *this, cause); }
};

// RetryBound is how far a refused send is tried again: at most Tries sends in all, or until Patience
// has passed since the first; a bound left as it is does not apply.
struct RetryBound {
  int Tries = 0;
  base::Duration Patience = base::Duration::max();
};

// Retry runs send until it succeeds, fails with no SendError along its chain or with a permanent
// one, or the bound is reached, and returns that last error. Between tries it calls waiting (when
// set) and waits as long as the refusal asks; when ctx ends before or during a wait it returns the
// context's error.
base::Error Retry(const base::Context& ctx, const RetryBound& bound, const std::function<base::Error()>& send,
                  const std::function<void(const SendError&)>& waiting = {});

class Sender {
 public:
  virtual ~Sender() = default;
  // Audio sends Ogg/Opus bytes of the given length (milliseconds) to the receiver's open_id; the
  // key makes a repeated send the same message.
  virtual base::Error Audio(const base::Context& ctx, const std::string& openID, const std::string& opus,
                            std::int64_t durationMs, const std::string& key) = 0;
};

}  // namespace voice
