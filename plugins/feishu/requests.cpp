// Request cards: the held requests of the sessions that need the person, as cards with buttons.
#include <charconv>

#include "plugins/feishu/cards.h"
#include "plugins/feishu/runner.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// Counted from closed_at. While the entry stays, a press on the closed card still gets its closing
// text; after that, click finds no card and returns kNotHere.
constexpr base::Duration kKeepClosed = std::chrono::hours(24 * 14);

const char* kAnswerInVelk = "请在 velk 中回答。(Answer it in velk.)";
const char* kExpired = "已过期。(Expired.)";
const char* kCancelled = "已取消。(Cancelled.)";
const char* kGone = "已不可用。(No longer available.)";
const char* kOnlyBound = "只有绑定者可以回答。(Only the bound person may answer.)";
const char* kStale = "已失效:飞书绑定已变更。(No longer valid: the binding changed.)";
const char* kNotHere = "这张卡片无法在此回答。(This card cannot be answered here.)";
const char* kAnsweredElsewhere = "已在别处回答。(Already answered elsewhere.)";

// Matches ASCII whitespace only, so no byte of a multi-byte UTF-8 character is taken for a space.
// std::isspace would be undefined for a negative char.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// True for an empty list too, so the caller tests for that first.
bool allLabelled(const std::vector<std::string>& choices) {
  for (const auto& c : choices)
    if (!labelOf(c)) return false;
  return true;
}

// buttons fills what a card's buttons answer, for the request shapes a single press can answer.
void buttons(Card& c, const api::HeldRequest& r) {
  const auto& choices = r.GetChoices();
  if (r.kind == "permission") {
    // One choice without a label leaves the whole list empty, and open then adds the line that
    // sends the person to velk.
    if (!choices.empty() && allLabelled(choices)) c.choices = choices;
    return;
  }
  if (r.kind != "question" && r.kind != "confirmation") return;
  const auto& qs = r.GetQuestions();
  if (qs.size() == 1) {
    const auto& q = qs.front();
    const auto& opts = q.GetOptions();
    // A press carries a single index, so it cannot express several selections or free text.
    if (q.multi_select || q.allow_other || opts.empty() || opts.size() > 4) return;
    // click hands this id back to velk with the chosen label.
    c.question = q.id;
    c.text = cut(q.text, 200);
    std::vector<std::string> labels;
    for (const auto& o : opts) labels.push_back(o.label);
    c.choices = std::move(labels);
    return;
  }
  if (qs.empty() && !choices.empty() && choices.size() <= 4) {
    c.text = cut(r.text, 200);
    c.choices = choices;
  }
}

// answerText is how the request was answered, for the closing text.
std::string answerText(const api::HeldRequest& r) {
  // The later sources win: an entry in the answers replaces the choice even when it is empty, and
  // the answer text is used only if nothing is left after trimming. Selections "a" and "b" with
  // the text "c" give "a b c".
  std::string text = r.GetAnswerChoice();
  // One entry per question; with several, the last one stands for them.
  if (const auto& answers = r.GetAnswers(); !answers.empty()) {
    const auto& a = answers.back();
    std::string joined;
    for (const auto& s : a.GetSelections()) joined += (joined.empty() ? "" : " ") + s;
    if (a.IsSetText()) joined += (joined.empty() ? "" : " ") + a.GetText();
    text = joined;
  }
  text = trim(text);
  if (text.empty()) text = r.GetAnswerText();
  if (auto l = labelOf(text)) text = std::string(*l);
  return cut(text, 60);
}

// decimal reads a whole text as a decimal integer, with an optional sign.
std::optional<long long> decimal(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is dropped first. "+3" gives 3; "3x",
  // an empty text and a number too large for long long give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

void Runner::settle(const base::Context& ctx) {
  std::shared_ptr<base::Signal> s;
  {
    std::lock_guard l(mu);
    // The copied pointer keeps the signal alive for the whole loop without holding mu while
    // waiting.
    s = scans;
  }
  base::Mono next = ctx.clock().Monotonic() + Tick;
  while (!ctx.Done()) {
    // Clamped at zero, since the deadline may pass while the sessions of a signal are scanned.
    auto left = std::max(base::Duration::zero(), base::Duration(next - ctx.clock().Monotonic()));
    int got = s ? base::Select(ctx, {s.get()}, left) : (ctx.Sleep(left) ? base::kSelectTimeout : base::kSelectDone);
    if (got == base::kSelectDone || ctx.Done()) return;
    // Index 0 is the signal: only the sessions put in retry are scanned, and next stays as it is,
    // so frequent signals cannot put off the full sweep.
    if (got == 0) {
      for (const auto& session : taken()) scan(ctx, session);
      continue;
    }
    sweep(ctx);
    // Like a ticker: a sweep that overran drops the ticks it missed.
    next += Tick;
    // With a Tick of 5, a sweep due at 10 that ends at 22 would next be due at 15, already past,
    // so it is set to 27.
    if (auto now = ctx.clock().Monotonic(); next <= now) next = now + Tick;
  }
}

void Runner::sweep(const base::Context& ctx) {
  // The set merges three sources, so a session is scanned once per sweep: those to retry, those
  // that need the person, and those with an open card.
  std::set<std::string> sessions = taken();
  if (auto needy = velk.NeedsYou(ctx))
    sessions.insert(needy->begin(), needy->end());
  else if (!ctx.Done())
    log.Warn("reading which Sessions need you", {{"error", errorClass(needy.error())}});
  if (auto d = state->Read()) {
    // A session whose request was answered may no longer need the person, yet its card must still
    // be closed. Cards closed but not yet updated get another try here.
    for (const auto& [key, card] : d->cards) {
      if (card.final.empty())
        sessions.insert(card.session);
      else if (!card.patched)
        patch(ctx, key);
    }
  }
  for (const auto& session : sessions) scan(ctx, session);
  const base::WallTime now = clock.Now();
  (void)state->Update([&](Data& d) {
    // Age alone decides once a card is closed, so one whose update kept failing is dropped as
    // well. Open cards are never removed here.
    std::erase_if(d.cards, [&](const auto& kv) {
      const Card& c = kv.second;
      return !c.final.empty() && c.closed_at && now - *c.closed_at > kKeepClosed;
    });
  });
  report(ctx);
}

void Runner::scan(const base::Context& ctx, const std::string& session) {
  std::vector<api::HeldRequest> all;
  // The highest seq seen so far, which asks for the next page. Nothing is acted on until all pages
  // are in; an error midway drops the partial list.
  std::int64_t after = 0;
  for (;;) {
    auto page = velk.Requests(ctx, session, after);
    if (!page) {
      if (codeOf(page.error()) == api::Code::NOT_FOUND) {
        // An unknown session will not come back by retrying, so its cards are closed; other errors
        // put the session in retry.
        gone(ctx, session);
      } else {
        log.Warn("reading a session's requests", {{"error", errorClass(page.error())}});
        retryLater(session);
      }
      return;
    }
    const auto& items = page->GetItems();
    for (const auto& r : items) {
      after = std::max(after, r.seq);
      all.push_back(r);
    }
    // An empty page ends the loop even if more is set, since after would not advance and the same
    // page would be asked for again.
    if (!page->more || items.empty()) break;
  }
  requests(ctx, session, all);
}

void Runner::requests(const base::Context& ctx, const std::string& session,
                      const std::vector<api::HeldRequest>& held) {
  // Held across the check for a card and the sending, so two passes cannot both find none and send
  // two. open and close rely on the caller for this lock.
  std::lock_guard l(cardMu);
  for (const auto& r : held) {
    // Read again for each request, because open and close change the state and the binding may go
    // away in between.
    auto d = state->Read();
    if (!d || !d->binding) return;
    std::string key = session + "/" + r.id;
    auto it = d->cards.find(key);
    if (it == d->cards.end()) {
      // A request first seen when it is no longer open gets no card.
      if (r.state == api::HeldRequestState::OPEN) open(ctx, session, key, r, *d);
      continue;
    }
    if (!it->second.final.empty() || r.state == api::HeldRequestState::OPEN) continue;
    // An empty text means the outcome is not known yet; the card stays open and a later scan asks
    // again.
    if (std::string text = ending(ctx, it->second, r); !text.empty()) close(ctx, key, text);
  }
}

void Runner::open(const base::Context& ctx, const std::string& session, const std::string& key,
                  const api::HeldRequest& r, const Data& d) {
  Card c;
  c.session = session;
  c.kind = r.kind;
  c.title = session;
  // An empty list admits no index, so click turns down every press on a card without buttons.
  c.choices = std::vector<std::string>{};
  api::GetSessionCopyRequest look;
  look.session = session;
  // If the lookup fails or the title is empty, the session id stays as the title.
  if (auto copy = velk.GetSessionCopy(ctx, look))
    if (const auto* s = copy->GetSession(); s && !s->title.empty()) c.title = cut(s->title, 60);
  bool review = false;
  if (const auto* detail = r.GetDetail()) {
    c.tool = cut(detail->GetTool(), 60);
    const std::string& command = detail->GetCommand();
    // Only the first line is shown: "make\nmake test" becomes "make". Without a newline, find
    // returns npos and substr takes it all.
    c.text = cut(std::string_view(command).substr(0, command.find('\n')), 120);
    review = detail->GetReview();
  }
  if (!review) buttons(c, r);
  // trim removes the leading newline when there was no text before it.
  if (!c.choices || c.choices->empty())
    c.text = trim(c.text + "\n" + kAnswerInVelk + " " + Workbench);

  std::string epoch = std::to_string(d.epoch);
  // The derived value depends on the card's key and the epoch, not on the time, so a retry under
  // the same binding passes the same inputs.
  auto id = feishu->Card(ctx, d.binding->open_id, cardJSON(c, key, d.epoch), derive({"card", key, epoch}));
  if (!id) {
    log.Warn("a request's card was not sent", {{"error", errorClass(id.error())}});
    retryLater(session);
    return;
  }
  // patch needs this id to update the message, so the card is stored only after it was sent.
  c.message = *id;
  (void)state->Update([&](Data& s) { s.cards[key] = c; });
}

std::string Runner::ending(const base::Context& ctx, const Card& c, const api::HeldRequest& r) {
  if (r.state == api::HeldRequestState::EXPIRED) return kExpired;
  if (r.state == api::HeldRequestState::CANCELLED) return kCancelled;
  std::string answer = answerText(r);
  if (!c.op.empty()) {
    api::GetSessionOpRequest look;
    look.id = c.op;
    auto op = velk.GetSessionOp(ctx, look);
    // A failed lookup leaves open who answered, so nothing is decided yet; NOT_FOUND goes on to
    // the answered-elsewhere text.
    if (!op && codeOf(op.error()) != api::Code::NOT_FOUND) return "";
    if (op && op->GetOp()) {
      auto state = op->GetOp()->state;
      if (state == api::SessionOpState::SUCCEEDED) return fmt::format("已在飞书回答:{}。(Answered here: {}.)", answer, answer);
      // Relies on the order of the enum: values below SUCCEEDED count as still under way, those
      // above it fall through to the last line.
      if (state < api::SessionOpState::SUCCEEDED) return "";
    }
  }
  return fmt::format("已在别处回答:{}。(Answered elsewhere: {}.)", answer, answer);
}

void Runner::close(const base::Context& ctx, const std::string& key, const std::string& text) {
  const base::WallTime now = clock.Now();
  // The closing text is stored before Feishu is told, so a failed update can be repeated by a
  // later sweep from the state alone.
  auto err = state->Update([&](Data& d) {
    auto it = d.cards.find(key);
    if (it == d.cards.end()) return;
    it->second.final = text;
    it->second.closed_at = now;
  });
  // Unstored, the card is still open: the next pass closes it again, and only then is it updated.
  if (err) return;
  patch(ctx, key);
}

void Runner::patch(const base::Context& ctx, const std::string& key) {
  auto d = state->Read();
  if (!d) return;
  auto it = d->cards.find(key);
  // An open card's form is the one already sent: an update would only bring its buttons back.
  if (it == d->cards.end() || it->second.patched || it->second.final.empty()) return;
  auto err = feishu->Patch(ctx, it->second.message, cardJSON(it->second, key, d->epoch));
  if (err) {
    log.Warn("a card was not updated yet", {{"error", errorClass(err)}});
    // Feishu will not take this update later either (the message is too old, or gone): stop trying.
    const auto* se = err.Find<SendError>();
    // Leaving patched unset makes the next sweep try again; a permanent error falls through and is
    // marked as done.
    if (!se || !se->Permanent) return;
  }
  (void)state->Update([&](Data& s) {
    if (auto c = s.cards.find(key); c != s.cards.end()) c->second.patched = true;
  });
}

void Runner::gone(const base::Context& ctx, const std::string& session) {
  auto d = state->Read();
  if (!d) return;
  std::lock_guard l(cardMu);
  for (const auto& [key, card] : d->cards)
    if (card.session == session && card.final.empty()) close(ctx, key, kGone);
}

// Wakes nothing by itself: the session waits for the next signal or sweep.
void Runner::retryLater(const std::string& session) {
  std::lock_guard l(mu);
  retry.insert(session);
}

std::set<std::string> Runner::taken() {
  std::lock_guard l(mu);
  // Emptied under the lock, so a name added meanwhile is kept for the next call, and a scan that
  // fails again has to add its session anew.
  return std::exchange(retry, {});
}

std::string Runner::click(const base::Context& ctx, const Click& k) {
  auto d = state->Read();
  if (!d || !d->binding || k.OpenID != d->binding->open_id) return kOnlyBound;
  // The epoch travels with the card, so buttons sent under an earlier one are turned down before
  // their key is looked up.
  if (k.Epoch != std::to_string(d->epoch)) return kStale;
  auto it = d->cards.find(k.Key);
  auto i = decimal(k.Choice);
  // With two choices, 0 and 1 pass; 2, -1 or a text that is no number is refused.
  if (it == d->cards.end() || !i || !it->second.choices || *i < 0 ||
      *i >= static_cast<long long>(it->second.choices->size()))
    return kNotHere;
  const Card& c = it->second;
  if (!c.final.empty()) return c.final;

  // Undoes the key built in requests: "s1/r7" with session "s1" gives "r7". Cutting the known
  // prefix works even if the session id contains a slash.
  std::string request = k.Key.starts_with(c.session + "/") ? k.Key.substr(c.session.size() + 1) : k.Key;
  const std::string& choice = (*c.choices)[static_cast<std::size_t>(*i)];
  auto [actx, cancel] = base::WithTimeout(ctx, 2s);
  auto op = velk.Answer(actx, c.session, request, c.question, choice);
  if (!op) {
    const base::Error& err = op.error();
    // Told apart by the wording of the error, so a change to that message would send this case to
    // the general refusal below.
    if (codeOf(err) == api::Code::FAILED_PRECONDITION && err.Text().find("answered already") != std::string::npos)
      return kAnsweredElsewhere;
    std::string cls = errorClass(err);
    return fmt::format("velk 未收下这个回答({})。(velk refused this answer: {}.)", cls, cls);
  }
  (void)state->Update([&](Data& s) {
    // Only the operation is noted and the card stays open: ending looks it up on a later scan to
    // tell an answer given here from one given elsewhere.
    if (auto c2 = s.cards.find(k.Key); c2 != s.cards.end()) c2->second.op = *op;
  });
  std::string label = choiceLabel(choice);
  return fmt::format("已提交:{}。(Sent: {}.)", label, label);
}

}  // namespace feishu
