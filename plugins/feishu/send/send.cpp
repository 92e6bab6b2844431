/*
 * Repeats a refused send, sleeping as each refusal advises, until a result is final.
 */
#include "plugins/feishu/send/send.h"

namespace feishu {

base::Error Retry(const base::Context& ctx, const RetryBound& bound, const std::function<base::Error()>& send,
                  const std::function<void(const SendError&)>& waiting) {
  const base::Mono start = ctx.clock().Monotonic();
  for (int tries = 1;; ++tries) {
    base::Error err = send();
    const SendError* se = err.Find<SendError>();
    if (!err || !se || se->Permanent) return err;
    // Tries counts from 1, so a bound of 0 never matches; Patience is tested before the sleep,
    // which may overrun it.
    if (tries == bound.Tries || ctx.clock().Monotonic() - start >= bound.Patience) return err;
    if (ctx.Done()) return ctx.Err();
    if (waiting) waiting(*se);
    ctx.Sleep(se->Wait);
    if (ctx.Done()) return ctx.Err();
  }
}

}  // namespace feishu
