#pragma once
// Where the long connection hands its events on, and when it acknowledges them. Feishu delivers an
// event again until it is acknowledged (within 3 s), and never again once it is; so an event is
// acknowledged only when its handler has returned, or when its time is nearly up.
//
// Messages and read receipts go, in the order they arrived, through one bounded queue to one worker
// that outlives the connection they came on; each is acknowledged when its handler returns, or
// `ackBy` after it arrived if that comes first. With the queue full an event is not taken and not
// acknowledged, so that Feishu delivers it again later. Button presses run beside the queue, a few at
// a time, each acknowledged with its handler's answer, which is the press's reply.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/events.h"
#include "plugins/feishu/openplatform/log.h"

namespace openplatform {

struct InboxOptions {
  std::size_t queue = 64;  // messages and read receipts waiting for the worker
  std::size_t presses = 8;  // button presses handled at once
  base::Duration ackBy = std::chrono::seconds(2);  // after arrival, whether handled or not
};

class Inbox {
 public:
  // Ack writes the acknowledgement of one event: its code (200, or 500 when a press's handler
  // failed) and the handler's JSON answer, empty for none.
  using Ack = std::function<void(const base::Context&, int code, const std::string& answer)>;

  // The worker and the handlers run on ctx; the inbox ends them and waits for them when it goes.
  Inbox(const base::Context& ctx, std::shared_ptr<const Dispatcher> dispatcher, Reporter report, InboxOptions o = {});
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Put hands on one event that arrived at `arrived`; false when it was not taken (and so not
  // acknowledged).
  bool Put(std::string payload, base::Mono arrived, Ack ack);

 private:
  struct Event;
  void work();
  void watch();
  static void acknowledge(const base::Context& ctx, Event& e, int code, const std::string& answer);

  std::pair<base::Context, base::CancelFunc> life_;  // ends with the inbox
  const std::shared_ptr<const Dispatcher> dispatcher_;
  const Reporter report_;
  const InboxOptions opts_;

  std::mutex mu_;
  std::deque<std::shared_ptr<Event>> queue_;    // for the worker, oldest first
  std::deque<std::shared_ptr<Event>> unacked_;  // queued or being handled, oldest first
  std::size_t presses_ = 0;                     // button presses being handled
  base::Signal queued_;                         // wakes the worker
  base::Signal due_;                            // wakes the watcher of the deadlines
  base::TaskGroup tasks_;                       // last: joined first
};

}  // namespace openplatform
