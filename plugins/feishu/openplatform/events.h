#pragma once
// The event dispatcher: schema 2.0 envelopes to typed events and their handlers. Message and
// read-receipt events have no answer; a card action's answer travels back to Feishu.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "plugins/feishu/openplatform/log.h"

namespace openplatform {

struct EventHeader {
  std::string eventID, eventType, createTime, token, appID, tenantKey;
};

struct UserID {
  std::string unionID, userID, openID;
};

struct Mention {
  std::string key;
  UserID id;
  std::string name, tenantKey;
};

struct MessageReceiveEvent {
  EventHeader header;
  struct Sender {
    UserID senderID;
    std::string senderType, tenantKey;
  } sender;
  struct Message {
    std::string messageID, rootID, parentID, createTime, updateTime, chatID, threadID, chatType, messageType,
        content;
    std::vector<Mention> mentions;
  } message;
};

struct MessageReadEvent {
  EventHeader header;
  struct Reader {
    std::optional<UserID> readerID;
    std::string readTime, tenantKey;
  };
  std::optional<Reader> reader;
  std::vector<std::string> messageIDList;
};

struct CardActionEvent {
  EventHeader header;
  struct Operator {
    std::string tenantKey, userID, openID, unionID;
  };
  struct Action {
    std::string valueJSON;  // the button's value object as JSON ("{}" when absent)
    std::string tag, option, name, formValueJSON;
  };
  std::optional<Operator> operator_;
  std::optional<Action> action;
  std::string token;
  std::string openMessageID, openChatID;
};

struct Toast {
  std::string type = "info";
  std::string content;
};

struct CardActionResponse {
  std::optional<Toast> toast;
  std::string JSON() const;  // "{}" without a toast
};

class Dispatcher {
 public:
  using MessageHandler = std::function<base::Error(const base::Context&, const MessageReceiveEvent&)>;
  using ReadHandler = std::function<base::Error(const base::Context&, const MessageReadEvent&)>;
  using CardHandler = std::function<base::Result<CardActionResponse>(const base::Context&, const CardActionEvent&)>;

  explicit Dispatcher(Reporter report = {}) : report_(std::move(report)) {}

  Dispatcher& OnMessageReceive(MessageHandler h);
  Dispatcher& OnMessageRead(ReadHandler h);
  Dispatcher& OnCardAction(CardHandler h);

  // Look tells whether an event is acknowledged before it is handled (everything but a card action,
  // whose answer is the handler's), and what a delivery again of it shares with the first: the
  // message id of a received message, else the event id; and whom it comes from: the open_id of a
  // message's sender or of a receipt's reader (empty for other events).
  struct Peek {
    bool answerFirst = true;
    std::string key;
    std::string sender{};
  };
  Peek Look(std::string_view payload) const;
  bool AnswerFirst(std::string_view payload) const { return Look(payload).answerFirst; }

  // Do handles one envelope and gives the JSON answer, empty for events that have none. Events
  // without a handler are taken and dropped.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view payload) const;

  const Reporter& reporter() const { return report_; }

 private:
  Reporter report_;
  MessageHandler onMessage_;
  ReadHandler onRead_;
  CardHandler onCard_;
};

// NotYet is the cause a handler gives for an event it cannot handle now but will later: the inbox
// keeps the event where it is and offers it again after a while, the events behind it waiting.
const base::Error& NotYet();

inline constexpr std::string_view kMessageReceive = "im.message.receive_v1";
inline constexpr std::string_view kMessageRead = "im.message.message_read_v1";
inline constexpr std::string_view kCardAction = "card.action.trigger";

}  // namespace openplatform
