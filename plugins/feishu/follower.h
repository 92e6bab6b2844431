#pragma once
// The reply follower: after each wake-up or tick it reads the secretary's conversation after the
// stored cursor and hands every final reply not posted yet to the reply display, one at a time and
// in the conversation's order. The display shows a reply as cards at once, or, while voice is on,
// holds the latest reply of each turn until the turn ends so that the voice controller can read it
// aloud. The follow loop is the only writer of the cursor, Sent and Turns.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/data/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/paging.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"

namespace feishu {

class VoicePort;
enum class Aloud : std::uint8_t;
struct FollowerSteps;

class Follower {
 public:
  // HeldUp is told why replies are held up after a pass that failed (for the status line), and the
  // empty text after one that went through.
  using HeldUp = std::function<void(std::string)>;

  // voice holds replies for reading aloud while it is on; none: voice off, and replies shown as they are.
  Follower(const Shared& s, base::Signal& wake, VoicePort* voice = nullptr, HeldUp held = {});
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // follow runs follow passes until ctx ends: one after each wake-up or tick. Once forwarding
  // stopped it only waits for the end.
  void follow(const base::Context& ctx);

 private:
  friend struct FollowerSteps;  // its own tests' way in (internal/follower.h)

  // followOnce is one follow pass.
  base::Error followOnce(const base::Context& ctx);
  // deliver runs one Feishu send, waiting and trying again while Feishu asks to (for up to an hour);
  // when it gives up it stores why and wraps errForwardingStopped.
  base::Error deliver(const base::Context& ctx, const std::function<base::Error()>& send);
  // reading is whether replies are read aloud now; no without voice.
  Aloud reading() const;
  // final tells whether a host message is a reply to post: a final, non-empty agent message of a
  // turn that is no host notice.
  static bool final(const api::Message& m);
  // before: both RFC 3339 texts parse and a is earlier than b.
  static bool before(std::string_view a, std::string_view b);
  // fresh: the text is no time, or it is at most 10 minutes before now.
  static bool fresh(std::string_view t, base::WallTime now);
  // drain forwards the final replies of a conversation after the sequence number, page by page,
  // moving the cursor after each page. A message that never reads is passed over once that is
  // known to last (passedOver), and nothing after it goes out before.
  base::Error drain(const base::Context& ctx, const std::string& device, const std::string& conversation,
                    std::int64_t after);
  // passedOver tells the bound person that the message numbered seq was passed over, before the
  // cursor moves past it.
  base::Error passedOver(const base::Context& ctx, const std::string& conversation, std::int64_t seq,
                         const base::Error& why);
  // How the search for a message that does not read asks the host.
  Probes messageProbes(const base::Context& ctx, const std::string& conversation) const;
  base::Error forward(const base::Context& ctx, const std::vector<api::Message>& page);
  base::Error setCursor(const Cursor& c);
  // show posts a reply as cards and records its id as sent.
  base::Error show(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                   const std::string& text);
  // reply takes a new final reply: shown at once, or held until its turn ends while voice is on.
  base::Error reply(const base::Context& ctx, const api::Message& m, const Data& d);
  // release lets go of the held reply created first.
  base::Error release(const base::Context& ctx, const std::string& openID, const std::map<std::string, Held>& held);
  // letGo shows a held reply (unless already shown) and drops it.
  base::Error letGo(const base::Context& ctx, const std::string& openID, const std::string& turn, const Held& h);
  base::Error unhold(const base::Context& ctx);
  // The conversation's turns that ended since the stored turn sequence, the new sequence, and why
  // the turns after it cannot be read yet, if so (the replies still go out meanwhile).
  struct EndedTurns {
    std::vector<std::string> ended;
    std::int64_t seq = 0;
    base::Error heldUp;
  };
  base::Result<EndedTurns> endedTurns(const base::Context& ctx, const std::string& session);
  // A walk of the conversation's turns, which names a stretch passed over once in the log.
  Walk<api::Turn> turnWalk(const base::Context& ctx, const std::string& session);
  // releaseUnread shows the held replies whose turn cannot be read, since a turn was passed over:
  // their turns are never known to end. It reads the turns from the first, and adds the held
  // replies' turns found ended there to `ended`.
  base::Error releaseUnread(const base::Context& ctx, const std::string& session, std::vector<std::string>& ended);
  base::Error settleTurns(const base::Context& ctx, const std::string& session, const std::vector<std::string>& ended,
                          std::int64_t seq);

  const Shared pass_;
  base::Signal& wake_;
  VoicePort* const voice_;  // none: voice off
  const HeldUp held_;
  Walker messages_, turns_;
  bool unreadTurns_ = false;  // a turn was passed over, and the held replies not yet checked against the turns
};

}  // namespace feishu
