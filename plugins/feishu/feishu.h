#pragma once
// The Feishu channel: the bridge's only contact with the Feishu open platform. It holds the long
// connection on which events arrive, turns them into Msg and Click values, and sends, updates and
// uploads for the rest of the bridge. A failed send comes back as a SendError with retry advice;
// the channel itself never retries.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/openplatform/client.h"
#include "plugins/feishu/openplatform/events.h"
#include "plugins/feishu/openplatform/inbox.h"
#include "plugins/feishu/openplatform/log.h"
#include "plugins/feishu/send/send.h"

namespace feishu {

// One received message.
struct Msg {
  std::string TenantKey, MessageID, ChatID, ChatType;
  std::string Kind;  // Feishu's message type: "text", "post", ...
  std::string SenderType;
  std::string OpenID;  // the sender's
  std::string Text;    // empty for kinds other than "text" and "post"
  friend bool operator==(const Msg&, const Msg&) = default;
};

// One button press: the operator and the members "k", "c", "e" of the button's value, and the
// operator's tenant.
struct Click {
  std::string OpenID, Key, Choice, Epoch;
  std::string TenantKey = {};
  friend bool operator==(const Click&, const Click&) = default;
};

// classify reads an answer: none for success, else the refusal with its advice.
std::optional<SendError> classify(std::string_view word, int status, const openplatform::Headers& headers,
                                  std::int64_t code);
// keepSending runs send until it succeeds, Feishu refuses for good, ctx ends, or patience has passed
// since the first try; a refusal that asks to wait is told to waiting and waited out on ctx before
// the next try. It gives the last failure, none after a success, and ctx's error once ctx ended.
base::Error keepSending(const base::Context& ctx, base::Duration patience, const std::function<base::Error()>& send,
                        const std::function<void(const SendError&)>& waiting = {});
Msg message(const openplatform::MessageReceiveEvent& ev);

// sdkLog is the logger adapter handed to the client library: its warnings and errors become one
// record "feishu" with the attribute report.
class sdkLog final : public openplatform::Logger {
 public:
  explicit sdkLog(const base::Logger& l) : l_(l) {}
  void Debug(const base::Context&, openplatform::LogValues) override {}
  void Error(const base::Context&, openplatform::LogValues values) override;
  void Info(const base::Context&, openplatform::LogValues) override {}
  void Warn(const base::Context&, openplatform::LogValues values) override;

 private:
  const base::Logger& l_;
};

// A message handler gives false for a message it cannot handle now (the state cannot be read): the
// message is kept and offered again later, before those that arrived after it.
using MessageHandler = std::function<bool(const base::Context&, const Msg&)>;
using ClickListener = std::function<std::string(const base::Context&, const Click&)>;
using ReadListener = std::function<void(const base::Context&, const std::string& openID)>;

// dispatch builds the event dispatcher for received messages and button presses.
std::shared_ptr<openplatform::Dispatcher> dispatch(MessageHandler handler, ClickListener onClick,
                                                   const base::Logger& log);

class Feishu {
 public:
  // The listeners; set before the first Listen and not changed afterwards.
  ClickListener OnClick;
  ReadListener OnRead;
  std::function<void()> OnLink;

  // Listen runs the long connection until ctx ends and calls handler for each received message.
  // It returns after every handler it started has returned. Messages and read receipts are kept in
  // the journal until handled (none: in memory, for this Listen only).
  base::Error Listen(const base::Context& ctx, MessageHandler handler,
                     std::shared_ptr<openplatform::Journal> journal = nullptr);

  base::Error Text(const base::Context& ctx, const std::string& openID, const std::string& text,
                   const std::string& key);
  base::Result<std::string> Card(const base::Context& ctx, const std::string& openID, const std::string& card,
                                 const std::string& key);
  // send is the message-create step under Text, Card and Audio; gives the new message's id.
  base::Result<std::string> send(const base::Context& ctx, const std::string& openID, const std::string& msgType,
                                 const std::string& content, const std::string& key);
  base::Error Patch(const base::Context& ctx, const std::string& messageID, const std::string& content);
  base::Error Audio(const base::Context& ctx, const std::string& openID, const std::string& opus,
                    std::int64_t durationMs, const std::string& key);

  void linked(bool up);
  // Setup tells the first thing the app still lacks on the open platform, as the status line's
  // text; empty when nothing is missing (feishu_setup.cpp).
  std::string Setup(const base::Context& ctx);
  bool Up() const { return up_.load(); }
  const std::string& AppID() const { return appID_; }

 private:
  friend std::unique_ptr<Feishu> NewFeishu(std::string appID, std::string secret, const base::Logger& log,
                                           std::string base);
  Feishu(std::string appID, std::string secret, const base::Logger& log, std::string base);

  std::string appID_, secret_;
  std::string base_;  // the open platform's address; empty: the default
  std::shared_ptr<openplatform::Client> cli_;
  base::Error clientErr_;  // why there is no client
  const base::Logger& log_;
  std::atomic<bool> up_{false};
};

// NewFeishu makes the channel of one Feishu app; base is the open platform's address, empty for the
// default.
std::unique_ptr<Feishu> NewFeishu(std::string appID, std::string secret, const base::Logger& log,
                                  std::string base);

// openBase is the open platform's address that FEISHU_OPEN_BASE_URL's value names: without trailing
// "/"; empty (unset too) means the default.
std::string openBase(const char* value);

}  // namespace feishu
