/*
 * Turns the held requests of sessions into stored Card records and the messages that show them.
 * The loop picks sessions, scan reads their requests, and requests decides for each whether to
 * open a card, close it or leave it alone. The stored state, keyed by session and request id, ties
 * the steps together: an empty Final means open, and a set Final without Patched means the message
 * still needs its closing form. A press writes just the operation id, which ending reads later to
 * tell an answer given here from one given elsewhere. A step that fails is repeated by a later
 * pass.
 */
#include "plugins/feishu/request_cards.h"

#include <charconv>

#include "base/strings.h"
#include "plugins/feishu/card_layout.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/paging.h"
#include "plugins/feishu/waits.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// Until a closed card is pruned, a late press on it still gets its closing text; afterwards the
// press gets kNotHere.
constexpr base::Duration kKeepClosed = std::chrono::hours(24 * 14);
// The most requests one scan of a session keeps for its cards.
constexpr std::size_t kMostKept = 10 * kPageSize;
// How many characters of each part a card shows.
constexpr std::size_t kTitleShown = 60, kToolShown = 60, kCommandShown = 120, kTextShown = 200, kAnswerShown = 60;

const char* kAnswerInVelk = "请在 velk 中回答。(Answer it in velk.)";
const char* kExpired = "已过期。(Expired.)";
const char* kCancelled = "已取消。(Cancelled.)";
const char* kGone = "已不可用。(No longer available.)";
const char* kOnlyBoundAnswers = "只有绑定者可以回答。(Only the bound person may answer.)";
const char* kStale = "已失效:飞书绑定已变更。(No longer valid: the binding changed.)";
const char* kNotHere = "这张卡片无法在此回答。(This card cannot be answered here.)";
const char* kAnsweredElsewhere = "已在别处回答。(Already answered elsewhere.)";

// True for an empty list too, so the caller has to check for that first.
bool allLabelled(const std::vector<std::string>& choices) {
  for (const auto& c : choices)
    if (!labelOf(c)) return false;
  return true;
}

// buttons fills what a card's buttons answer, for the request shapes a single press can answer.
void buttons(Card& c, const api::HeldRequest& r) {
  const auto& choices = r.GetChoices();
  if (r.kind == "permission") {
    // It is all or nothing: {"allow", "maybe"} gets no buttons, because "maybe" has no label and
    // offering just part of the choices would mislead.
    if (!choices.empty() && allLabelled(choices)) c.Choices = choices;
    return;
  }
  if (r.kind != "question" && r.kind != "confirmation") return;
  const auto& qs = r.GetQuestions();
  if (qs.size() == 1) {
    const auto& q = qs.front();
    const auto& opts = q.GetOptions();
    // One press carries one label, so it cannot give several selections or a typed answer.
    // Returning here leaves Choices empty, and open then points the person to velk.
    if (q.multi_select || q.allow_other || opts.empty() || opts.size() > 4) return;
    // click passes this id on with the label, so that the answer goes to this question and not to
    // the request as a whole.
    c.Question = q.id;
    c.Text = cut(q.text, kTextShown);
    std::vector<std::string> labels;
    for (const auto& o : opts) labels.push_back(o.label);
    c.Choices = std::move(labels);
    return;
  }
  // Here the choices belong to the request itself, and Question stays empty.
  if (qs.empty() && !choices.empty() && choices.size() <= 4) {
    c.Text = cut(r.text, kTextShown);
    c.Choices = choices;
  }
}

// answerText is how the request was answered, for the closing text.
std::string answerText(const api::HeldRequest& r) {
  // The answer entries win over the choice, and the answer text is used when what they give is
  // blank: choice "x" with selections "a", "b" and text "because" gives "a b because".
  std::string text = r.GetAnswerChoice();
  // One entry per question; with several, the last one stands for them.
  if (const auto& answers = r.GetAnswers(); !answers.empty()) {
    const auto& a = answers.back();
    std::string joined;
    for (const auto& s : a.GetSelections()) joined += (joined.empty() ? "" : " ") + s;
    if (a.IsSetText()) joined += (joined.empty() ? "" : " ") + a.GetText();
    text = joined;
  }
  // Trimmed before the test for empty, so that a lone space also falls back to the answer text.
  text = std::string(base::TrimSpace(text));
  if (text.empty()) text = r.GetAnswerText();
  if (auto l = labelOf(text)) text = std::string(*l);
  return cut(text, kAnswerShown);
}

// decimal reads a whole text as a decimal integer, with an optional sign.
std::optional<long long> decimal(std::string_view s) {
  // from_chars reads a minus sign but not a plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The parse must reach the end: "1.0" stops at the dot and is refused.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

RequestCards::RequestCards(const Shared& s, std::string workbench, base::Signal& scans)
    : velk_(s.velk),
      state_(s.state),
      feishu_(s.feishu),
      clock_(s.clock),
      log_(s.log),
      tick_(s.tick),
      workbench_(std::move(workbench)),
      scans_(scans),
      report_(s.report),
      requests_(s.tick) {}

void RequestCards::settle(const base::Context& ctx) {
  base::Mono next = ctx.clock().Monotonic() + tick_;
  while (!ctx.Done()) {
    // A signal leaves the next tick where it was, so frequent signals cannot put the sweep off. An
    // overdue tick waits zero.
    auto left = std::max(base::Duration::zero(), base::Duration(next - ctx.clock().Monotonic()));
    int got = base::Select(ctx, {&scans_}, left);
    if (got == base::kSelectDone || ctx.Done()) return;
    if (got == 0) {
      // The set is emptied before the scans start. A scan that fails adds its session again for a
      // later round, so this loop ends.
      for (const auto& session : taken()) scan(ctx, session);
      continue;
    }
    sweep(ctx);
    // Like a ticker: a sweep that overran drops the ticks it missed.
    next += tick_;
    // With a tick of 30 s due at 30 and a sweep that ends at 95, next would be 60, already past,
    // and becomes 125.
    if (auto now = ctx.clock().Monotonic(); next <= now) next = now + tick_;
  }
}

void RequestCards::sweep(const base::Context& ctx) {
  // Taken before any scan, so that a session failing in this sweep stays marked for the next
  // round. Being a set, it scans a session named by several sources once.
  std::set<std::string> sessions = taken();
  if (auto needy = bounded(ctx, [&](const base::Context& c) { return velk_.NeedsYou(c); }))
    sessions.insert(needy->begin(), needy->end());
  else if (!ctx.Done())
    log_.Warn("reading which Sessions need you", {{"error", said(needy.error())}});
  if (auto d = state_.Read()) {
    for (const auto& [key, card] : d->Cards) {
      // The session of an open card is scanned even when it no longer needs the person, since that
      // is how the end of the request is noticed.
      if (card.Final.empty())
        sessions.insert(card.Session);
      else if (!card.Patched)
        patch(ctx, key);
    }
  }
  for (const auto& session : sessions) scan(ctx, session);
  const base::WallTime now = clock_.Now();
  (void)state_.Update([&](Data& d) {
    // The comparison is strict: a card closed exactly 14 days ago stays.
    std::erase_if(d.Cards, [&](const auto& kv) {
      const Card& c = kv.second;
      return !c.Final.empty() && c.ClosedAt && now - *c.ClosedAt > kKeepClosed;
    });
  });
  report_(ctx);
}

void RequestCards::scan(const base::Context& ctx, const std::string& session) {
  // Only requests a card may come of, or that have one, are kept (a long session lists many that
  // ended long ago), and no more than kMostKept of them.
  std::set<std::string> carded;
  if (auto d = state_.Read())
    for (const auto& [key, card] : d->Cards)
      if (card.Session == session) carded.insert(key);
  std::vector<api::HeldRequest> kept;
  Walk<api::HeldRequest> w;
  w.list = session;
  w.noun = "request";
  // A probe asks for a single request after n, under the same time limit as other host calls.
  w.probes.after = [&](std::int64_t n) {
    return probed(bounded(ctx, [&](const base::Context& c) { return velk_.Requests(c, session, n, 1); }));
  };
  w.take = [&](const std::vector<api::HeldRequest>& page) {
    for (const auto& r : page)
      if (r.state == api::HeldRequestState::OPEN || carded.contains(session + "/" + r.id)) kept.push_back(r);
    return base::Error();
  };
  // Scans repeat from the start: a request that never reads is passed over at each, and named in
  // the log once.
  w.pass = [&](std::int64_t from, std::int64_t to, const base::Error& why) {
    // The log names the end of the run: for 4 to 6 it says seq 6.
    if (requests_.lasting.tell(session, from))
      log_.Warn("a held request could not be read and was passed over",
                {{"session", session}, {"seq", to}, {"error", said(why)}});
    return base::Error();
  };
  // Reads on until there is one more than the limit, which tells a list that just fits from one
  // that is too long; the surplus is cut below.
  w.enough = [&] { return kept.size() > kMostKept; };
  w.stuck = [&] { log_.Warn("reading a session's requests", {{"error", kStuckPage}}); };
  base::Error err = requests_.walk(ctx, w, 0, [&](const base::Context& c, std::int64_t after, std::int32_t n) {
    return velk_.Requests(c, session, after, n);
  });
  if (err) {
    // Just this code means that the session is gone and its cards can close. After any other error
    // the cards stay as they are, and what was read so far is dropped.
    if (codeOf(err) == api::Code::NOT_FOUND) {
      gone(ctx, session);
    } else {
      log_.Warn("reading a session's requests", {{"error", said(err)}});
      retryLater(session);
    }
    return;
  }
  if (kept.size() > kMostKept) {
    log_.Warn("reading a session's requests", {{"error", "more open requests than a scan keeps"}});
    kept.resize(kMostKept);
  }
  requests(ctx, session, kept);
}

void RequestCards::requests(const base::Context& ctx, const std::string& session,
                            const std::vector<api::HeldRequest>& held) {
  // Held for the whole pass, so that two passes cannot both miss the same key and post its card
  // twice. The mutex is not recursive: open, close and patch must not take it.
  std::lock_guard l(cardMu_);
  for (const auto& r : held) {
    // Read again for each request, so that a binding removed during the pass stops it.
    auto d = state_.Read();
    if (!d || !d->Binding) return;
    std::string key = session + "/" + r.id;
    auto it = d->Cards.find(key);
    if (it == d->Cards.end()) {
      if (r.state == api::HeldRequestState::OPEN) open(ctx, session, key, r, *d);
      continue;
    }
    // An empty ending keeps the card open, to be looked at again by a later scan.
    if (!it->second.Final.empty() || r.state == api::HeldRequestState::OPEN) continue;
    if (std::string text = ending(ctx, it->second, r); !text.empty()) close(ctx, key, text);
  }
}

void RequestCards::open(const base::Context& ctx, const std::string& session, const std::string& key,
                        const api::HeldRequest& r, const Data& d) {
  Card c;
  c.Session = session;
  c.Kind = r.kind;
  // The session id stands in when the lookup fails or the title is empty; a missing title does not
  // hold the card back.
  c.Title = session;
  c.Choices = std::vector<std::string>{};
  api::GetSessionCopyRequest look;
  look.session = session;
  if (auto copy = bounded(ctx, [&](const base::Context& c) { return velk_.GetSessionCopy(c, look); }))
    if (const auto* s = copy->GetSession(); s && !s->title.empty()) c.Title = cut(s->title, kTitleShown);
  bool review = false;
  if (const auto* detail = r.GetDetail()) {
    c.Tool = cut(detail->GetTool(), kToolShown);
    const std::string& command = detail->GetCommand();
    // Only the first line is shown. Without a newline, find gives npos and substr takes the whole
    // command.
    c.Text = cut(std::string_view(command).substr(0, command.find('\n')), kCommandShown);
    review = detail->GetReview();
  }
  if (!review) buttons(c, r);
  // The trim removes the newline in front when there is no command: "ls" gives two lines, an empty
  // text just the note.
  if (!c.Choices || c.Choices->empty())
    c.Text = std::string(base::TrimSpace(c.Text + "\n" + kAnswerInVelk + " " + workbench_));

  std::string epoch = std::to_string(d.Epoch);
  // A card posted but not recorded would be posted again by every pass.
  if (auto err = state_.Writable()) {
    log_.Warn("a request's card was not sent", {{"error", said(err)}});
    retryLater(session);
    return;
  }
  // The derived key is the same at each retry under one epoch, so a retry after a lost reply is
  // recognisable as the same card.
  auto id = feishu_.Card(ctx, d.Binding->OpenID, cardJSON(c, key, d.Epoch), derive({"card", key, epoch}));
  if (!id) {
    log_.Warn("a request's card was not sent", {{"error", said(id.error())}});
    retryLater(session);
    return;
  }
  c.Message = *id;
  (void)state_.Update([&](Data& s) { s.Cards[key] = c; });
}

std::string RequestCards::ending(const base::Context& ctx, const Card& c, const api::HeldRequest& r) {
  // Checked before the press's operation: a cancelled request reads as cancelled even if that
  // operation succeeded.
  if (r.state == api::HeldRequestState::EXPIRED) return kExpired;
  if (r.state == api::HeldRequestState::CANCELLED) return kCancelled;
  std::string answer = answerText(r);
  if (!c.Op.empty()) {
    api::GetSessionOpRequest look;
    look.id = c.Op;
    auto op = bounded(ctx, [&](const base::Context& c) { return velk_.GetSessionOp(c, look); });
    // An unreadable operation may still turn out to have succeeded, so the card waits. One that is
    // not found counts as no press.
    if (!op && codeOf(op.error()) != api::Code::NOT_FOUND) return "";
    if (op && op->GetOp()) {
      auto state = op->GetOp()->state;
      if (state == api::SessionOpState::SUCCEEDED)
        return fmt::format("已在飞书回答:{}。(Answered here: {}.)", answer, answer);
      // Relies on the order of the enum: accepted and running come before SUCCEEDED, while failed,
      // cancelled and expired come after it and fall through to "elsewhere".
      if (state < api::SessionOpState::SUCCEEDED) return "";
    }
  }
  return fmt::format("已在别处回答:{}。(Answered elsewhere: {}.)", answer, answer);
}

void RequestCards::close(const base::Context& ctx, const std::string& key, const std::string& text) {
  const base::WallTime now = clock_.Now();
  auto err = state_.Update([&](Data& d) {
    auto it = d.Cards.find(key);
    if (it == d.Cards.end()) return;
    // Final and ClosedAt are set in one update, since pruning needs both.
    it->second.Final = text;
    it->second.ClosedAt = now;
  });
  // Unstored, the card is still open: the next pass closes it again, and only then is it updated.
  if (err) return;
  patch(ctx, key);
}

void RequestCards::patch(const base::Context& ctx, const std::string& key) {
  auto d = state_.Read();
  if (!d) return;
  auto it = d->Cards.find(key);
  // An open card's form is the one already sent: an update would only bring its buttons back.
  if (it == d->Cards.end() || it->second.Patched || it->second.Final.empty()) return;
  auto err = feishu_.Patch(ctx, it->second.Message, cardJSON(it->second, key, d->Epoch));
  if (err) {
    log_.Warn("a card was not updated yet", {{"error", said(err)}});
    // Feishu will not take this update later either (the message is too old, or gone): stop trying.
    const auto* se = err.Find<SendError>();
    if (!se || !se->Permanent) return;
  }
  (void)state_.Update([&](Data& s) {
    if (auto c = s.Cards.find(key); c != s.Cards.end()) c->second.Patched = true;
  });
}

void RequestCards::gone(const base::Context& ctx, const std::string& session) {
  auto d = state_.Read();
  if (!d) return;
  std::lock_guard l(cardMu_);
  for (const auto& [key, card] : d->Cards)
    if (card.Session == session && card.Final.empty()) close(ctx, key, kGone);
}

void RequestCards::retryLater(const std::string& session) {
  std::lock_guard l(mu_);
  // This wakes nothing; the session waits for the next signal or sweep.
  retry_.insert(session);
}

std::set<std::string> RequestCards::taken() {
  std::lock_guard l(mu_);
  return std::exchange(retry_, {});
}

std::string RequestCards::click(const base::Context& ctx, const Click& k) {
  if (k.OpenID.empty()) {  // a press from nobody is never the bound person's
    log_.Warn("a press without its operator was dropped");
    return kOnlyBoundAnswers;
  }
  auto d = state_.Read();
  if (!d || !d->Binding || !d->Binding->is(k.OpenID, k.TenantKey)) return kOnlyBoundAnswers;
  // Compared as text, so an empty or malformed epoch is stale as well.
  if (k.Epoch != std::to_string(d->Epoch)) return kStale;
  auto it = d->Cards.find(k.Key);
  auto i = decimal(k.Choice);
  // The press carries an index into the stored Choices, not a label. With two choices "0" and "1"
  // pass, while "-1", "2" and "x" do not.
  if (it == d->Cards.end() || !i || !it->second.Choices || *i < 0 ||
      *i >= static_cast<long long>(it->second.Choices->size()))
    return kNotHere;
  const Card& c = it->second;
  if (!c.Final.empty()) return c.Final;

  // "s1/r1" becomes "r1", the id velk knows.
  std::string request = k.Key.starts_with(c.Session + "/") ? k.Key.substr(c.Session.size() + 1) : k.Key;
  const std::string& choice = (*c.Choices)[static_cast<std::size_t>(*i)];
  // The person is waiting for the toast, so a velk that does not answer counts as a refusal after
  // 2 s.
  auto [actx, cancel] = base::WithTimeout(ctx, 2s);
  auto op = velk_.Answer(actx, c.Session, request, c.Question, choice);
  if (!op) {
    const base::Error& err = op.error();
    // The code alone is too wide, as other refusals share it; the message text tells them apart.
    if (codeOf(err) == api::Code::FAILED_PRECONDITION && err.Text().find("answered already") != std::string::npos)
      return kAnsweredElsewhere;
    std::string cls = errorClass(err);
    return fmt::format("velk 未收下这个回答({})。(velk refused this answer: {}.)", cls, cls);
  }
  (void)state_.Update([&](Data& s) {
    // The card stays open here. A later scan closes it, once the request has ended.
    if (auto c2 = s.Cards.find(k.Key); c2 != s.Cards.end()) c2->second.Op = *op;
  });
  std::string label = choiceLabel(choice);
  return fmt::format("已提交:{}。(Sent: {}.)", label, label);
}

}  // namespace feishu
