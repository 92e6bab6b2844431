/*
 * Turns Feishu's events into the bridge's own values, and the bridge's sends into open platform
 * calls. Listen runs the long connection: dispatch ties its events to the handler and the click
 * listener, and changes of the link pass through linked to OnLink. Listen copies OnClick and
 * OnRead as it starts, so they must be set before. Text, Card and Audio end in send, while Patch
 * calls the client itself. A call without a readable answer becomes notReached and an answer is
 * judged by classify; both give a SendError that tells whether another try makes sense.
 */
#include "plugins/feishu/feishu.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "plugins/feishu/openplatform/codes.h"
#include "plugins/feishu/openplatform/longconn.h"
#include "plugins/feishu/openplatform/post.h"
#include "plugins/feishu/velk.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// Feishu counts its limits per second and per minute: a reset further off than that is none it
// gives, and would make a wait that no caller should sit through.
constexpr std::int64_t kLongestReset = 60;

// Gives 0 for no header or one that is not a whole number through to its end: "30" gives 30, "300"
// gives 60, "1.5" gives 0.
std::int64_t resetSeconds(const openplatform::Headers& h) {
  std::string v = openplatform::HeaderValue(h, "x-ogw-ratelimit-reset");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
  return std::min(n, kLongestReset);
}

// A request that got no answer (or none that reads) may get one later.
constexpr base::Duration kTryAgain = 5s;

base::Error notReached(std::string what, const base::Error& cause) {
  return SendError{kTryAgain, false, std::move(what)}.Err(cause);
}

}  // namespace

std::optional<SendError> classify(std::string_view word, int status, const openplatform::Headers& headers,
                                  std::int64_t code) {
  // An HTTP 200 with a code other than 0 is a refusal too.
  if (status == 200 && code == 0) return std::nullopt;
  SendError e;
  e.What = fmt::format("{} refused, HTTP {}, code {}", word, status, code);
  // Tested before the status, because a 429, or a rate code under HTTP 200, would otherwise count
  // as permanent. A 429 with reset 30 waits 30 s, without one 1 s; a 400 is permanent; a 503 waits
  // 5 s.
  if (status == 429 || code == openplatform::kRateLimited || code == openplatform::kSendTooOften) {
    std::int64_t reset = resetSeconds(headers);
    e.Wait = reset > 0 ? base::Duration(std::chrono::seconds(reset)) : base::Duration(1s);
  } else if (status < 500) {
    e.Permanent = true;
  } else {
    e.Wait = kTryAgain;
  }
  return e;
}

base::Error keepSending(const base::Context& ctx, base::Duration patience, const std::function<base::Error()>& send,
                        const std::function<void(const SendError&)>& waiting) {
  base::Error err = Retry(ctx, {.Patience = patience}, send, waiting);
  // An ended context gives its own error whatever the send did.
  return !err || ctx.Done() ? ctx.Err() : err;
}

Msg message(const openplatform::MessageReceiveEvent& ev) {
  Msg m;
  m.TenantKey = ev.header.tenantKey;
  m.MessageID = ev.message.messageID;
  m.ChatID = ev.message.chatID;
  m.ChatType = ev.message.chatType;
  m.Kind = ev.message.messageType;
  m.SenderType = ev.sender.senderType;
  m.OpenID = ev.sender.senderID.openID;
  // Content that does not parse leaves Text empty; the message itself is still passed on.
  if (m.Kind == "text") {
    if (auto doc = base::JsonDoc::Parse(ev.message.content); doc && doc->root().is_object())
      m.Text = base::MemberString(doc->root(), "text");
  } else if (m.Kind == "post") {
    std::map<std::string, std::string> mentions;
    for (const auto& x : ev.message.mentions) mentions[x.key] = x.name;
    m.Text = openplatform::postText(ev.message.content, mentions);
  }
  return m;
}

// headline keeps only what stands before the first of its cut signs, so "read failed: reset" is
// logged as "read failed".
void sdkLog::Error(const base::Context&, openplatform::LogValues values) {
  l_.Error("feishu", {{"report", headline(openplatform::Join(values))}});
}

void sdkLog::Warn(const base::Context&, openplatform::LogValues values) {
  l_.Warn("feishu", {{"report", headline(openplatform::Join(values))}});
}

std::shared_ptr<openplatform::Dispatcher> dispatch(MessageHandler handler, ClickListener onClick,
                                                   const base::Logger& log) {
  // sdkLog keeps a reference to log, so log must outlive the dispatcher.
  auto d = std::make_shared<openplatform::Dispatcher>(
      openplatform::Reporter(std::make_shared<sdkLog>(log), openplatform::LogLevel::Warn));
  // Without a handler a message counts as handled; only a false from one gives NotYet, which keeps
  // the message for later.
  d->OnMessageReceive([handler](const base::Context& ctx, const openplatform::MessageReceiveEvent& ev) {
    if (handler && !handler(ctx, message(ev))) return openplatform::NotYet();
    return base::Error();
  });
  d->OnCardAction([onClick](const base::Context& ctx, const openplatform::CardActionEvent& ev)
                      -> base::Result<openplatform::CardActionResponse> {
    openplatform::CardActionResponse res;
    if (!ev.operator_ || !ev.action || !onClick) return res;
    Click c;
    c.OpenID = ev.operator_->openID;
    c.TenantKey = ev.operator_->tenantKey.empty() ? ev.header.tenantKey : ev.operator_->tenantKey;
    // A value that is no JSON object leaves Key, Choice and Epoch empty, and onClick is still
    // called.
    if (auto v = base::JsonDoc::Parse(ev.action->valueJSON); v && v->root().is_object()) {
      c.Key = base::MemberString(v->root(), "k");
      c.Choice = base::MemberString(v->root(), "c");
      c.Epoch = base::MemberString(v->root(), "e");
    }
    if (std::string toast = onClick(ctx, c); !toast.empty()) res.toast = openplatform::Toast{"info", toast};
    return res;
  });
  return d;
}

std::string openBase(const char* value) {
  // A null pointer, as for an unset variable, must not reach std::string's constructor. A value of
  // slashes alone ends up empty too, which means the default.
  std::string s = value ? value : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Feishu::Feishu(std::string appID, std::string secret, const base::Logger& log, std::string base)
    : appID_(std::move(appID)), secret_(std::move(secret)), base_(std::move(base)), log_(log) {
  openplatform::Config cfg;
  cfg.appID = appID_;
  cfg.appSecret = secret_;
  cfg.logger = std::make_shared<sdkLog>(log_);
  cfg.level = openplatform::LogLevel::Warn;
  cfg.timeout = 10s;
  if (!base_.empty()) cfg.baseURL = base_;
  // A base address that cannot be used leaves no client: every send is then "not reached", and
  // Listen says why.
  if (auto c = openplatform::Client::New(std::move(cfg)))
    cli_ = std::move(*c);
  else
    clientErr_ = c.error();
}

std::unique_ptr<Feishu> NewFeishu(std::string appID, std::string secret, const base::Logger& log,
                                  std::string base) {
  // make_unique cannot reach the private constructor; this friend can.
  return std::unique_ptr<Feishu>(new Feishu(std::move(appID), std::move(secret), log, std::move(base)));
}

void Feishu::linked(bool up) {
  // exchange tells the old value, so OnLink runs once per change and not on a repeated report, and
  // Up() already gives the new state inside it.
  if (up_.exchange(up) != up && OnLink) OnLink();
}

base::Error Feishu::Listen(const base::Context& ctx, MessageHandler handler,
                          std::shared_ptr<openplatform::Journal> journal) {
  auto d = dispatch(std::move(handler), OnClick, log_);
  if (ReadListener onRead = OnRead) {
    d->OnMessageRead([onRead](const base::Context& c, const openplatform::MessageReadEvent& ev) {
      if (ev.reader && ev.reader->readerID) onRead(c, ev.reader->readerID->openID);
      return base::Error();
    });
  }
  openplatform::LongConnOptions o;
  o.dispatcher = d;
  o.report = openplatform::Reporter(std::make_shared<sdkLog>(log_), openplatform::LogLevel::Warn);
  o.autoReconnect = true;
  o.onReady = [this] { linked(true); };
  o.onReconnected = [this] { linked(true); };
  o.onReconnecting = [this] { linked(false); };
  o.onDisconnected = [this] { linked(false); };
  o.domain = base_;
  o.inbox.journal = std::move(journal);
  openplatform::LongConn lc(appID_, secret_, std::move(o));
  base::Error err = lc.Start(ctx);
  // Marks the link down however Start ended; if it is down already, OnLink is not called again.
  linked(false);
  if (!err || ctx.Done()) return {};
  return base::Error::Format("feishu: long connection: {}", headline(err.Text()));
}

base::Result<std::string> Feishu::send(const base::Context& ctx, const std::string& openID,
                                       const std::string& msgType, const std::string& content,
                                       const std::string& key) {
  // A missing client gives the same advice as a lost request: wait 5 s, not permanent.
  if (!cli_) return base::Fail(notReached("send not reached", clientErr_));
  auto a = cli_->CreateMessage(ctx, {"open_id", openID, msgType, content, key});
  // An error here means no readable answer and allows another try; classify judges an answer that
  // did arrive.
  if (!a) return base::Fail(notReached("send not reached", a.error()));
  if (auto refusal = classify("send", a->status, a->headers, a->code)) return base::Fail(refusal->Err());
  return a->messageID;
}

base::Error Feishu::Text(const base::Context& ctx, const std::string& openID, const std::string& text,
                         const std::string& key) {
  base::JsonWriter w;
  w.BeginObject().Key("text").String(text).EndObject();
  auto r = send(ctx, openID, "text", w.take(), key);
  return r ? base::Error() : r.error();
}

base::Result<std::string> Feishu::Card(const base::Context& ctx, const std::string& openID,
                                       const std::string& card, const std::string& key) {
  return send(ctx, openID, "interactive", card, key);
}

// Takes no key: a repeat writes the same content to the same message, so nothing is posted twice.
base::Error Feishu::Patch(const base::Context& ctx, const std::string& messageID, const std::string& content) {
  if (!cli_) return notReached("update not reached", clientErr_);
  auto a = cli_->UpdateMessage(ctx, messageID, content);
  if (!a) return notReached("update not reached", a.error());
  if (auto refusal = classify("update", a->status, a->headers, a->code)) return refusal->Err();
  return {};
}

base::Error Feishu::Audio(const base::Context& ctx, const std::string& openID, const std::string& opus,
                          std::int64_t durationMs, const std::string& key) {
  if (!cli_) return notReached("upload not reached", clientErr_);
  // Only the message create below carries key. If it fails, a repeated call uploads the file again
  // but posts under the same key.
  auto f = cli_->UploadFile(ctx, {"opus", "reply.opus", durationMs, opus});
  if (!f) return notReached("upload not reached", f.error());
  if (auto refusal = classify("upload", f->status, f->headers, f->code)) return refusal->Err();
  // An accepted upload without a key has nothing to send, and is marked permanent so that it is
  // not tried again.
  if (f->fileKey.empty()) return SendError{{}, true, "upload: no file_key"}.Err();
  base::JsonWriter w;
  w.BeginObject().Key("file_key").String(f->fileKey).EndObject();
  auto r = send(ctx, openID, "audio", w.take(), key);
  return r ? base::Error() : r.error();
}

}  // namespace feishu
