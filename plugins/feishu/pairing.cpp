/*
 * Makes a short-lived code for the status line and turns a message that matches it into the stored
 * binding. Until code() has made one, no message can match. claim() judges the text under mu_,
 * lets the lock go for the calls to velk, settles the outcome inside the state update, and then
 * locks again to retire the code. The code and the tables of wrong tries and refusals live in
 * memory under mu_, while the binding goes through state_.
 */
#include "plugins/feishu/pairing.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>

#include "base/strings.h"
#include "plugins/feishu/inbound_replies.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// 32 characters, all of which normal leaves unchanged. As 256 is a multiple of 32, the remainder
// newCode takes of a random byte falls on each character equally often; another length could
// favour some.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kMaxWrong = 5;
constexpr auto kCodeLife = 10min;
constexpr std::size_t kMaxCounted = kMaxTriers * kMaxWrong;

const char* kBound =
    "已绑定到你的 velk 账号,秘书的回复会发到这里。(Bound to your velk account: the secretary's replies come here.)";

std::string hhmm(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// What a right pairing code met in the state: nobody bound (so this try binds), or a binding that a
// try at the same moment made first.
enum class Claimed { Bound, Redelivered, SamePerson, Other };

}  // namespace

// Drops dashes and spaces and raises ASCII letters, so " abcd-ef 23" becomes "ABCDEF23", the form
// code_ is kept in.
std::string normal(std::string_view text) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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

Pairing::Pairing(const Velk& velk, State& state, std::string appID, base::Clock& clock, const base::Logger& log,
                 Report report, std::function<std::string()> makeCode)
    : velk_(velk),
      state_(state),
      appID_(std::move(appID)),
      clock_(clock),
      log_(log),
      report_(std::move(report)),
      makeCode_(std::move(makeCode)) {}

std::string Pairing::code() {
  std::lock_guard l(mu_);
  auto now = clock_.Now();
  if (code_.empty() || now > until_) {
    code_ = makeCode_();
    until_ = now + kCodeLife;
    // A new code gives every sender a fresh count, which ends lockouts; counted_ stays, so an old
    // message handled again is still recognised.
    wrong_.clear();
  }
  std::string shown = code_.substr(0, 4) + "-" + code_.substr(4);
  std::string until = hhmm(until_);
  return fmt::format(
      "未绑定:{} 前在飞书私聊机器人发送 {}。(Not bound: send {} to the bot in a one-to-one Feishu chat before {}.)",
      until, shown, shown, until);
}

base::Result<std::int64_t> Pairing::latest(const base::Context& ctx, const std::string& conversation) {
  auto page = velk_.LatestSessionCopyMessages(ctx, conversation, 1);
  if (!page) {
    if (codeOf(page.error()) == api::Code::NOT_FOUND) return 0;
    return base::Fail(page.error());
  }
  const auto& items = page->GetItems();
  return items.empty() ? 0 : items.back().seq;
}

bool Pairing::refuse(const std::string& openID) {
  std::lock_guard l(mu_);
  const auto now = clock_.Now();
  if (auto it = refused_.find(openID); it != refused_.end()) {
    // The stored time is left alone here, so writing often does not put off the next refusal.
    if (now - it->second < kRefuseEvery) return false;
    it->second = now;
    return true;
  }
  // Old entries are swept out only when the table is full.
  if (refused_.size() >= kMaxTriers)
    std::erase_if(refused_, [&](const auto& r) { return now - r.second >= kRefuseEvery; });
  if (refused_.size() >= kMaxTriers) return false;
  refused_.emplace(openID, now);
  return true;
}

std::string Pairing::claim(const base::Context& ctx, const Msg& m) {
  bool right;
  {
    std::lock_guard l(mu_);
    // Handled again: answered as the first time, which may not have got its answer out.
    if (!m.MessageID.empty() && counted_.contains(m.MessageID)) return std::string(kWrongCode);
    auto tries = wrong_.find(m.OpenID);
    // The fifth wrong try is still answered; from the sixth on even the right code gets silence.
    if (tries != wrong_.end() && tries->second >= kMaxWrong) return "";
    right = !code_.empty() && clock_.Now() < until_ && normal(m.Text) == code_;
    if (!right) {
      if (tries != wrong_.end())
        ++tries->second;
      else if (wrong_.size() < kMaxTriers)
        wrong_.emplace(m.OpenID, 1);
      if (!m.MessageID.empty()) {
        if (countedOrder_.size() >= kMaxCounted) {
          counted_.erase(countedOrder_.front());
          countedOrder_.pop_front();
        }
        counted_.insert(m.MessageID);
        countedOrder_.push_back(m.MessageID);
      }
    }
  }
  if (!right) {
    report_(ctx);
    return std::string(kWrongCode);
  }
  auto [hc, cancel] = base::WithTimeout(ctx, 3s);
  auto sec = velk_.Secretary(hc);
  if (!sec) return refusal(sec.error());
  std::int64_t seq = 0;
  if (!sec->Conversation.empty()) {
    auto l = latest(hc, sec->Conversation);
    if (!l) return refusal(l.error());
    seq = *l;
  }
  Claimed outcome = Claimed::Bound;
  // mu_ was free during the calls to velk, so two right tries can both get this far; the binding
  // found in the state decides between them.
  auto err = state_.Update([&](Data& d) {
    if (d.Binding) {  // another right try got here first
      outcome = !m.MessageID.empty() && m.MessageID == d.Binding->MessageID ? Claimed::Redelivered
                : m.OpenID == d.Binding->OpenID                             ? Claimed::SamePerson
                                                                            : Claimed::Other;
      return;
    }
    d.forget();
    d.Stopped.clear();
    d.Binding = Binding{appID_, m.TenantKey, m.OpenID, m.ChatID, m.MessageID, clock_.Now()};
    d.Replies = Replies{{sec->Device, sec->Conversation, seq}, {}};
  });
  // The code is still in place here, so the same person can send it again until it expires.
  if (err) return std::string(kUnreachable);
  switch (outcome) {
    case Claimed::Redelivered: return "";
    case Claimed::Other: return std::string(kOnlyBound);
    case Claimed::SamePerson: return kBound;
    case Claimed::Bound: break;
  }
  {
    std::lock_guard l(mu_);
    // Cleared only once the binding is stored; an empty code matches nothing, and code() would
    // make a new one.
    code_.clear();
    until_ = {};
    wrong_.clear();
  }
  log_.Info("a Feishu user was bound");
  report_(ctx);
  return kBound;
}

}  // namespace feishu
