// Messages from Feishu: pairing while nobody is bound, fixed refusals, and the bound person's texts
// carried into the secretary's conversation.
#include <openssl/rand.h>

#include <ctime>

#include "base/format.h"
#include "plugins/feishu/runner.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

const char* kOnlyBound = "此机器人只服务已绑定的人。(This bot serves only the person bound to it.)";
const char* kTextOnly = "暂只支持文字消息。(Only text messages are carried for now.)";
const char* kOffline = "秘书所在设备不在线,未送达。(Your secretary's device is offline: not delivered.)";
const char* kUnreachable = "velk 暂不可达,未送达。(velk cannot be reached now: not delivered.)";
const char* kSignedOut = "velk 未登录,未送达。(velk is signed out: not delivered.)";
const char* kWrongCode =
    "未绑定:不是 velk 插件页显示的绑定码,或已过期。(Not bound: that is not the code velk's Plugins page shows, or it "
    "expired.)";
const char* kBound = "已绑定到你的 velk 账号,秘书的回复会发到这里。(Bound to your velk account: the secretary's replies come here.)";

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kMaxWrong = 5;
constexpr auto kCodeLife = 10min;

std::string hhmm(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

}  // namespace

std::string refusal(const base::Error& err) {
  switch (codeOf(err)) {
    case api::Code::UNSPECIFIED:
    case api::Code::UNAVAILABLE: return kUnreachable;
    case api::Code::UNAUTHENTICATED:
    case api::Code::PERMISSION_DENIED: return kSignedOut;
    case api::Code::FAILED_PRECONDITION: return kOffline;
    default: {
      auto name = api::String(codeOf(err));
      return fmt::format("velk 未收下这条消息({})。(velk refused this message: {}.)", name, name);
    }
  }
}

std::string normal(std::string_view text) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return out;
}

std::string newCode() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure randomness: nothing safe to pair with
  std::string code;
  for (unsigned char x : b) code += kAlphabet[x % kAlphabet.size()];
  return code;
}

std::string Runner::code() {
  std::lock_guard l(mu);
  auto now = clock.Now();
  if (pair.code.empty() || now > pair.until || pair.wrong >= kMaxWrong) {
    pair.code = newCode();
    pair.until = now + kCodeLife;
    pair.wrong = 0;
  }
  std::string shown = pair.code.substr(0, 4) + "-" + pair.code.substr(4);
  std::string until = hhmm(pair.until);
  return fmt::format("未绑定:{} 前在飞书私聊机器人发送 {}。(Not bound: send {} to the bot in a one-to-one Feishu chat before {}.)",
                     until, shown, shown, until);
}

base::Result<std::int64_t> Runner::latest(const base::Context& ctx, const std::string& conversation) {
  auto page = velk.LatestSessionCopyMessages(ctx, conversation, 1);
  if (!page) {
    if (codeOf(page.error()) == api::Code::NOT_FOUND) return 0;
    return base::Fail(page.error());
  }
  const auto& items = page->GetItems();
  return items.empty() ? 0 : items.back().seq;
}

namespace {
// What a right pairing code met in the state: nobody bound (so this try binds), or a binding that a
// try at the same moment made first.
enum class Claimed { Bound, Redelivered, SamePerson, Other };
}  // namespace

std::string Runner::claim(const base::Context& ctx, const Msg& m) {
  bool right;
  {
    std::lock_guard l(mu);
    right = !pair.code.empty() && clock.Now() < pair.until && pair.wrong < kMaxWrong && normal(m.Text) == pair.code;
    if (!right) ++pair.wrong;
  }
  if (!right) {
    report(ctx);
    return kWrongCode;
  }
  auto [hc, cancel] = base::WithTimeout(ctx, 3s);
  auto sec = velk.Secretary(hc);
  if (!sec) return refusal(sec.error());
  std::int64_t seq = 0;
  if (!sec->conversation.empty()) {
    auto l = latest(hc, sec->conversation);
    if (!l) return refusal(l.error());
    seq = *l;
  }
  Claimed outcome = Claimed::Bound;
  auto err = state->Update([&](Data& d) {
    if (d.binding) {  // another right try got here first
      outcome = !m.MessageID.empty() && m.MessageID == d.binding->message_id ? Claimed::Redelivered
                : m.OpenID == d.binding->open_id                             ? Claimed::SamePerson
                                                                             : Claimed::Other;
      return;
    }
    ++d.epoch;
    d.stopped.clear();
    d.cards.clear();
    d.replies.sent.clear();
    d.turns = Turns{};
    d.withheld.reset();
    d.binding = Binding{feishu->AppID(), m.TenantKey, m.OpenID, m.ChatID, m.MessageID, clock.Now()};
    d.replies.device = sec->device;
    d.replies.session = sec->conversation;
    d.replies.messages = seq;
  });
  if (err) return kUnreachable;
  switch (outcome) {
    case Claimed::Redelivered: return "";
    case Claimed::Other: return kOnlyBound;
    case Claimed::SamePerson: return kBound;
    case Claimed::Bound: break;
  }
  {
    std::lock_guard l(mu);
    pair = pairing{};
  }
  log.Info("a Feishu user was bound");
  report(ctx);
  return kBound;
}

void Runner::inbound(const base::Context& ctx, const Msg& m) {
  auto d = state->Read();
  if (!d || m.ChatType != "p2p" || m.SenderType != "user") return;
  std::string reply;
  std::optional<base::CancelFunc> cancel3s;
  if (!d->binding) {
    reply = claim(ctx, m);
    if (reply.empty()) return;  // the message that made the binding, delivered again
  } else {
    const Binding& b = *d->binding;
    if (!m.MessageID.empty() && m.MessageID == b.message_id) return;
    bool stranger = m.OpenID != b.open_id || (!m.TenantKey.empty() && !b.tenant_key.empty() && m.TenantKey != b.tenant_key);
    if (stranger) {
      reply = kOnlyBound;
    } else if ((m.Kind != "text" && m.Kind != "post") || base::TrimSpace(m.Text).empty()) {
      reply = kTextOnly;
    } else {
      // A request for withheld text is the voice subsystem's; this build withholds nothing.
      auto [hc, cancel] = base::WithTimeout(ctx, 3s);
      cancel3s = std::move(cancel);
      auto sec = velk.Secretary(hc);
      if (!sec)
        reply = refusal(sec.error());
      else if (!sec->ready)
        reply = kOffline;
      else if (auto err = velk.Input(hc, sec->conversation, m.MessageID, m.Text))
        reply = refusal(err);
    }
  }
  if (reply.empty()) {
    log.Info("a message was carried to the secretary");
    return;
  }
  if (auto err = feishu->Text(ctx, m.OpenID, reply, derive({"reply", m.MessageID})))
    log.Warn("a reply was not sent", {{"error", errorClass(err)}});
}

}  // namespace feishu
