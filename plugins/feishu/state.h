#pragma once
// What the bridge keeps across passes and restarts: the records of state.json. The file's form is
// state_codec.h's, the store that reads and writes it store.h's.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace feishu {

using base::Stamp;

// The bound Feishu user.
struct Binding {
  std::string AppID;      // the app in force when the binding was made
  std::string TenantKey;
  std::string OpenID;
  std::string ChatID;     // the one-to-one chat
  std::string MessageID;  // the message that carried the pairing code
  Stamp BoundAt;

  // is tells whether a Feishu user is the bound person: the same open_id, under the same tenant when
  // both tenant keys are known (an empty one leaves it to the open_id).
  bool is(std::string_view openID, std::string_view tenantKey) const {
    return openID == OpenID && (tenantKey.empty() || TenantKey.empty() || tenantKey == TenantKey);
  }

  friend bool operator==(const Binding&, const Binding&) = default;
};

// Where reading the secretary's conversation has got to.
struct Cursor {
  std::string Device;
  std::string Session;
  std::int64_t Messages = 0;  // the highest message sequence number read

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The reply cursor and the replies already posted.
struct Replies : Cursor {
  std::vector<std::string> Sent;  // host message ids, oldest first, the last 500

  friend bool operator==(const Replies&, const Replies&) = default;
};

// A reply held back until its turn ends.
struct Held {
  std::string ID;
  std::string Text;
  std::string Created;  // as the host wrote it
  std::string Updated;  // as the host wrote it
  bool Texted = false;  // already shown as cards

  friend bool operator==(const Held&, const Held&) = default;
};

struct Turns {
  std::string Session;
  std::int64_t Seq = 0;
  std::map<std::string, feishu::Held> Held;  // by turn id

  friend bool operator==(const Turns&, const Turns&) = default;
};

// The text of the last reply read aloud in place of being shown.
struct Withheld {
  std::string MessageID;
  std::string Text;

  friend bool operator==(const Withheld&, const Withheld&) = default;
};

// Card is one request's card, kept under "<session id>/<request id>". A card is open while Final is
// empty.
struct Card {
  std::string Session;
  std::string Message;  // the Feishu message id of the card
  std::string Kind;     // "permission", "question", "confirmation" or another kind
  std::string Title;    // the session's title, or its id
  std::string Tool;
  std::string Text;
  std::string Question;  // the question the buttons answer, when they answer one
  // One entry per button. No list and an empty list both mean no buttons; they differ only in the
  // state file, where no list is written as null and an empty one as [].
  std::optional<std::vector<std::string>> Choices;
  std::string Op;        // the answer operation sent from this card
  std::string Final;     // the closing text
  bool Patched = false;  // the message shows the closed form
  Stamp ClosedAt;

  friend bool operator==(const Card&, const Card&) = default;
};

// Data is the content of state.json.
struct Data {
  std::optional<feishu::Binding> Binding;  // none while nobody is bound
  std::int64_t Epoch = 0;  // raised by one whenever a binding is made or dropped
  feishu::Replies Replies;
  std::string Stopped;  // why forwarding stopped; empty while it runs
  std::map<std::string, Card> Cards;  // by "<session id>/<request id>"
  feishu::Turns Turns;  // replies held by turn
  std::optional<feishu::Withheld> Withheld;

  // forget drops the binding and what was shown under it (cards, held replies, withheld text); the
  // epoch moves on, so that the old cards' buttons no longer count. The reply cursor and Stopped
  // stay: nothing reads them while nobody is bound.
  void forget();

  friend bool operator==(const Data&, const Data&) = default;
};

// sent records a message id as posted, keeping only the last 500 ids.
void sent(Replies& r, std::string id);
// wasSent tells whether a message id was posted.
bool wasSent(const Replies& r, std::string_view id);

}  // namespace feishu
