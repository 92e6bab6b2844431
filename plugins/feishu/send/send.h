#pragma once
// A refused send and how it is tried again, below both of the bridge's roads to Feishu: the
// channel's text and card sends and the voice subsystem's audio sends refuse with the same
// SendError, and Retry follows its advice for both.
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace feishu {

// A failed send and its advice (Wait, Permanent, What): found through any wrapping of the error.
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

}  // namespace feishu
