#include "plugins/feishu/inbound.h"

#include <optional>

#include "base/strings.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/voice_port.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {
const char* kTextOnly = "暂只支持文字消息。(Only text messages are carried for now.)";
// How long a reply to a message is sent again while Feishu asks to wait: the person is waiting for
// it, and a refusal must not vanish without a word.
constexpr base::Duration kReplyFor = 1min;
}  // namespace

Inbound::Inbound(const Shared& s, Pairing& pairing, VoicePort* voice)
    : velk_(s.velk), state_(s.state), feishu_(s.feishu), pairing_(pairing), log_(s.log), voice_(voice) {}

bool Inbound::inbound(const base::Context& ctx, const Msg& m) {
  if (m.ChatType != "p2p" || m.SenderType != "user") return true;
  // Nobody could be answered, and "" must be neither bound nor taken for the bound person.
  if (m.OpenID.empty()) {
    log_.Warn("a message without its sender was dropped");
    return true;
  }
  // Acknowledged to Feishu already, the message waits in the journal until the state reads again.
  auto d = state_.Read();
  if (!d) return false;
  handle(ctx, m, *d);
  return true;
}

void Inbound::handle(const base::Context& ctx, const Msg& m, const Data& d) {
  std::string reply;
  if (!d.Binding) {
    reply = pairing_.claim(ctx, m);
    if (reply.empty()) return;  // the message that made the binding, delivered again, or a locked-out try
    // A wrong try is nobody's yet: answered off the bound person's road, as strangers are.
    if (reply == kWrongCode) {
      queue({m.OpenID, std::move(reply), derive({"reply", m.MessageID})});
      return;
    }
  } else {
    const Binding& b = *d.Binding;
    if (!m.MessageID.empty() && m.MessageID == b.MessageID) return;
    if (!b.is(m.OpenID, m.TenantKey)) {
      if (pairing_.refuse(m.OpenID)) queue({m.OpenID, std::string(kOnlyBound), derive({"reply", m.MessageID})});
      return;
    } else if ((m.Kind != "text" && m.Kind != "post") || base::TrimSpace(m.Text).empty()) {
      reply = kTextOnly;
    } else if (withheld(ctx, m)) {
      return;
    } else {
      reply = carry(ctx, m);
    }
  }
  if (reply.empty()) {
    log_.Info("a message was carried to the secretary");
    return;
  }
  answer(ctx, {m.OpenID, std::move(reply), derive({"reply", m.MessageID})});
}

bool Inbound::withheld(const base::Context& ctx, const Msg& m) { return voice_ && voice_->resend(ctx, m); }

std::string Inbound::carry(const base::Context& ctx, const Msg& m) {
  auto [hc, cancel] = base::WithTimeout(ctx, 3s);
  auto sec = velk_.Secretary(hc);
  if (!sec) return refusal(sec.error());
  if (!sec->Ready) return std::string(kOffline);
  if (auto err = velk_.Input(hc, sec->Conversation, m.MessageID, m.Text)) return refusal(err);
  return {};
}

void Inbound::answer(const base::Context& ctx, const Answer& a) {
  auto send = [&] { return feishu_.Text(ctx, a.openID, a.text, a.key); };
  auto waiting = [this](const SendError& se) { log_.Warn("Feishu did not take a reply yet", {{"error", se.What}}); };
  if (auto err = keepSending(ctx, kReplyFor, send, waiting))
    log_.Warn("a reply was not sent", {{"error", said(err)}});
}

void Inbound::queue(Answer a) {
  {
    std::lock_guard l(mu_);
    if (answers_.size() >= kStrangersAnswers) {
      ++dropped_;
      return;
    }
    answers_.push_back(std::move(a));
  }
  queued_.Send();
}

void Inbound::post(const base::Context& ctx) {
  while (queued_.Wait(ctx)) {
    for (;;) {
      std::optional<Answer> a;
      std::size_t dropped = 0;
      {
        std::lock_guard l(mu_);
        dropped = std::exchange(dropped_, 0);
        if (!answers_.empty()) {
          a = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      if (dropped) log_.Warn("answers to strangers were dropped", {{"count", std::to_string(dropped)}});
      if (!a || ctx.Done()) break;
      answer(ctx, *a);
    }
  }
}

}  // namespace feishu
