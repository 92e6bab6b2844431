#include "plugins/feishu/follower.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "plugins/feishu/card_layout.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/internal/follower.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/paging.h"
#include "plugins/feishu/reply_cards.h"
#include "plugins/feishu/voice_port.h"
#include "plugins/feishu/waits.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDeliverFor = 1h;
// At most this many replies wait for their turn to end.
constexpr std::size_t kMaxHeld = 20;
// How much of an error the status line gives.
constexpr std::size_t kSaidInStatus = 80;

const char* kPassedOver =
    "对话中有一条消息无法读取,已跳过;其后的回复照常转发。(A message of the conversation could not be read and was "
    "passed over; the replies after it follow as usual.)";

// joined keeps the first error as the cause, so its contract code still decides the class.
base::Error joined(const base::Error& a, const base::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return base::Error::Wrapf(a, "{}\n{}", a, b);
}

}  // namespace

const base::Error& errForwardingStopped() {
  static const base::Error e = base::Error::New("forwarding stopped");
  return e;
}

Follower::Follower(const Shared& s, base::Signal& wake, VoicePort* voice, HeldUp held)
    : pass_(s),
      wake_(wake),
      voice_(voice),
      held_(std::move(held)),
      lasting_(s.tick) {}

Aloud Follower::reading() const { return voice_ ? voice_->aloud() : Aloud::No; }

bool Follower::final(const api::Message& m) {
  return m.GetAuthor() == api::MessageAuthor::AGENT && m.GetFinal() && m.GetHostKind().empty() &&
         !m.GetTurnID().empty() && !base::TrimSpace(m.GetText()).empty();
}

bool Follower::before(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a), tb = base::ParseRFC3339(b);
  return ta && tb && *ta < *tb;
}

bool Follower::fresh(std::string_view t, base::WallTime now) {
  auto at = base::ParseRFC3339(t);
  // Compared as times, not as their distance: a time from the host's far past is no distance that
  // 64 bits of nanoseconds hold.
  return !at || *at >= now - base::Duration(10min);
}

void Follower::follow(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Error err = followOnce(ctx);
    if (!ctx.Done() && err) {
      if (err.Is(errForwardingStopped())) {
        pass_.log.Error("forwarding stopped: see velk plugin status feishu");
        pass_.report(ctx);
        // Messages, cards and setup checks go on; only following waits for the next pass.
        ctx.Wait();
        return;
      }
      pass_.log.Warn("following the secretary", {{"error", said(err)}});
      if (held_) {
        held_(said(err, kSaidInStatus));
        pass_.report(ctx);
      }
    }
    base::Select(ctx, {&wake_}, pass_.tick);
  }
}

base::Error Follower::followOnce(const base::Context& ctx) {
  auto sec = bounded(ctx, [&](const base::Context& c) { return pass_.velk.Secretary(c); });
  auto d = pass_.state.Read();
  if (!sec || !d) return joined(sec ? base::Error() : sec.error(), d ? base::Error() : d.error());
  if (sec->Conversation.empty() || !d->Binding) {
    if (held_) held_("");
    // Nothing to follow, but a line the host did not take (the pairing prompt) goes again.
    pass_.report(ctx);
    return {};
  }

  Cursor cur = d->Replies;
  if (sec->Conversation != cur.Session || sec->Device != cur.Device) {
    // Replies that reached the old conversation are still posted before it is left.
    if (auto err = drain(ctx, cur.Device, cur.Session, cur.Messages)) return err;
    pass_.log.Info("the secretary moved to another conversation");
    cur = Cursor{sec->Device, sec->Conversation, 0};
    if (auto err = setCursor(cur)) return err;
  }

  std::vector<std::string> ended;
  std::int64_t seq = 0;
  if (reading() != Aloud::No) {
    auto t = endedTurns(ctx, cur.Session);
    if (!t) return t.error();
    ended = std::move(t->first);
    seq = t->second;
  } else if (auto err = unhold(ctx)) {
    return err;
  }

  if (auto err = drain(ctx, cur.Device, cur.Session, cur.Messages)) return err;
  if (auto err = settleTurns(ctx, cur.Session, ended, seq)) return err;
  if (held_) held_("");
  pass_.report(ctx);
  return {};
}

base::Error Follower::drain(const base::Context& ctx, const std::string& device, const std::string& conversation,
                            std::int64_t after) {
  if (conversation.empty()) return {};
  std::int32_t cap = kPageSize;
  for (;;) {
    auto page = readPage(ctx, messagePages_, cap, [&](const base::Context& c, std::int32_t n) {
      return pass_.velk.ListSessionCopyMessages(c, conversation, after, n);
    });
    if (!page) {
      // The host no longer has the conversation: nothing more to read there.
      if (codeOf(page.error()) == api::Code::NOT_FOUND) return {};
      if (!unreadable(page.error())) return page.error();
      auto next = passOver(ctx, device, conversation, after, page.error());
      if (!next) return next.error();
      after = *next;
      cap = kPageSize;
      continue;
    }
    lasting_.forget(conversation, after);
    const auto& items = page->GetItems();
    if (auto err = forward(ctx, items)) return err;
    const std::int64_t from = after;
    for (const auto& m : items) after = std::max(after, m.GetSeq());
    if (auto err = setCursor(Cursor{device, conversation, after})) return err;
    Paging next = nextPage(page->GetMore(), items.size(), from, after);
    if (next == Paging::Stuck) pass_.log.Warn("following the secretary", {{"error", kStuckPage}});
    if (next != Paging::Next) return {};
  }
}

base::Result<std::int64_t> Follower::passOver(const base::Context& ctx, const std::string& device,
                                              const std::string& conversation, std::int64_t after,
                                              const base::Error& why) {
  auto at = locate(ctx, conversation, after);
  if (!at)
    return base::Fail(base::Error::Wrapf(why, "the host's message after {} cannot be read ({}), nor told where it is: {}",
                                         after, why, at.error()));
  // A fault that passes (a host that answers garbage for a while) must not cost a reply: only a
  // message found again a tick later is passed over.
  if (!lasting_.seen(conversation, after, *at, ctx.clock().Monotonic()))
    return base::Fail(base::Error::Wrapf(why, "the host's message {} cannot be read yet: {}", *at, why));
  auto d = pass_.state.Read();
  if (!d) return base::Fail(d.error());
  if (d->Binding) {
    const std::string openID = d->Binding->OpenID;
    // The key is the message's own: a pass, a host error or a restart between the notice and the
    // cursor's move posts it once.
    const std::string key = derive({"passed over", conversation, std::to_string(*at)});
    if (auto err = deliver(ctx, [&] { return pass_.feishu.Text(ctx, openID, kPassedOver, key); }))
      return base::Fail(err);
  }
  if (auto err = setCursor(Cursor{device, conversation, *at})) return base::Fail(err);
  pass_.log.Warn("a message of the conversation could not be read and was passed over",
                 {{"seq", *at}, {"error", said(why)}});
  lasting_.forget(conversation, after);
  return *at;
}

base::Result<std::int64_t> Follower::locate(const base::Context& ctx, const std::string& conversation,
                                            std::int64_t after) {
  // The last message below a number: whether it reads, and its number (0: there is none).
  struct Below {
    bool reads;
    std::int64_t seq;
  };
  auto below = [&](std::int64_t before) -> base::Result<Below> {
    auto page = bounded(ctx, [&](const base::Context& c) {
      return pass_.velk.LatestSessionCopyMessages(c, conversation, 1, before);
    });
    if (page) return Below{true, page->GetItems().empty() ? 0 : page->GetItems().back().GetSeq()};
    if (unreadable(page.error())) return Below{false, 0};
    return base::Fail(page.error());
  };
  auto disagree = [&] { return base::Fail(base::Error::Format("the host's pages after {} do not agree", after)); };

  // Never past the conversation's latest message, which must read: until a message follows one
  // that does not read, passing it over would gain nothing.
  auto latest = below(0);
  if (!latest) return base::Fail(latest.error());
  if (!latest->reads) return base::Fail(base::Error::New("the conversation's latest message cannot be read"));
  if (latest->seq <= after) return disagree();

  if (after > 0) {
    auto cursor = below(after + 1);
    if (!cursor) return base::Fail(cursor.error());
    // The cursor is on a message that does not read either (one passed over before): a page below a
    // number then cannot tell whether anything lies above the cursor, the reads after numbers can.
    if (!cursor->reads)
      return unreadableRun(after, latest->seq, [&](std::int64_t n) {
        return probeOf(bounded(
            ctx, [&](const base::Context& c) { return pass_.velk.ListSessionCopyMessages(c, conversation, n, 1); }));
      });
  }
  // Nothing lies in (after, lo]; the message after `after` is at hi or below. The latest reads, so
  // the one that does not is below it.
  std::int64_t lo = after, hi = latest->seq - 1;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    auto b = below(mid + 1);
    if (!b) return base::Fail(b.error());
    if (b->reads && b->seq <= after)
      lo = mid;
    else
      hi = b->reads ? std::min(mid, b->seq - 1) : mid;
  }
  if (hi <= lo) return disagree();
  // It is the one that does not read.
  auto at = below(hi + 1);
  if (!at) return base::Fail(at.error());
  if (at->reads) return disagree();
  return hi;
}

base::Error Follower::forward(const base::Context& ctx, const std::vector<api::Message>& page) {
  for (const auto& m : page) {
    // Read anew for each message: a Feishu event may have changed the binding meanwhile.
    auto d = pass_.state.Read();
    if (!d) return d.error();
    if (!final(m) || wasSent(d->Replies, m.GetID()) || !d->Binding) continue;
    if (auto err = reply(ctx, m, *d)) return err;
  }
  return {};
}

base::Error Follower::deliver(const base::Context& ctx, const std::function<base::Error()>& send) {
  base::Error err = keepSending(ctx, kDeliverFor, send, [this](const SendError& se) {
    pass_.log.Warn("Feishu did not take a reply yet", {{"error", se.What}});
  });
  if (!err || ctx.Done()) return ctx.Err();
  std::string why = errorClass(err);
  (void)pass_.state.Update([&](Data& d) { d.Stopped = why; });
  return base::Error::Wrapf(errForwardingStopped(), "{}: {}", errForwardingStopped(), err);
}

base::Error Follower::setCursor(const Cursor& c) {
  return pass_.state.Update([&](Data& d) { static_cast<Cursor&>(d.Replies) = c; });
}

base::Error Follower::show(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                           const std::string& text) {
  // Posted but not recorded as sent, a reply would go out again on every pass.
  if (auto err = pass_.state.Writable()) return err;
  auto cards = Cards(voice_ ? voice_->card(text) : text, kCardLimit, openID);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // The same key for the same card of the same message: a repeat after a failure posts nothing twice.
    std::string key = derive({"piece", messageID, std::to_string(i)});
    auto err = deliver(ctx, [&] {
      auto r = pass_.feishu.Card(ctx, openID, cards[i], key);
      return r ? base::Error() : r.error();
    });
    if (err) return err;
  }
  return pass_.state.Update([&](Data& d) { sent(d.Replies, messageID); });
}

base::Error Follower::reply(const base::Context& ctx, const api::Message& m, const Data& d) {
  const std::string& openID = d.Binding->OpenID;
  const Aloud md = reading();
  if (md == Aloud::No) {
    if (auto err = unhold(ctx)) return err;
    return show(ctx, openID, m.GetID(), m.GetText());
  }
  std::string turn = m.GetTurnID();
  const Held* held = nullptr;
  if (auto it = d.Turns.Held.find(turn); it != d.Turns.Held.end()) held = &it->second;

  if (held && held->ID != m.GetID()) {
    // Not the turn's latest: it will not be read aloud.
    if (before(m.GetCreatedAt(), held->Created)) return show(ctx, openID, m.GetID(), m.GetText());
    if (!held->Texted)
      if (auto err = show(ctx, openID, held->ID, held->Text)) return err;
  }
  if (!held && d.Turns.Held.size() >= kMaxHeld)
    if (auto err = release(ctx, openID, d.Turns.Held)) return err;

  Held h{m.GetID(), m.GetText(), m.GetCreatedAt(), m.GetUpdatedAt(), false};
  if (md == Aloud::BesideText) {
    if (auto err = show(ctx, openID, m.GetID(), m.GetText())) return err;
    h.Texted = true;
  }
  return pass_.state.Update([&](Data& s) { s.Turns.Held[turn] = h; });
}

base::Error Follower::release(const base::Context& ctx, const std::string& openID,
                              const std::map<std::string, Held>& held) {
  auto pick = held.begin();
  for (auto it = held.begin(); it != held.end(); ++it)
    if (before(it->second.Created, pick->second.Created)) pick = it;
  const std::string turn = pick->first;
  const Held h = pick->second;
  if (!h.Texted)
    if (auto err = show(ctx, openID, h.ID, h.Text)) return err;
  return pass_.state.Update([&](Data& d) {
    // Only the entry that was released: a newer reply of the same turn stays held.
    if (auto it = d.Turns.Held.find(turn); it != d.Turns.Held.end() && it->second.ID == h.ID) d.Turns.Held.erase(it);
  });
}

base::Error Follower::unhold(const base::Context& ctx) {
  for (;;) {
    auto d = pass_.state.Read();
    if (!d) return d.error();
    if (d->Turns.Held.empty() || !d->Binding) return {};
    if (auto err = release(ctx, d->Binding->OpenID, d->Turns.Held)) return err;
  }
}

base::Result<std::pair<std::vector<std::string>, std::int64_t>> Follower::endedTurns(const base::Context& ctx,
                                                                                     const std::string& session) {
  auto d = pass_.state.Read();
  if (!d) return base::Fail(d.error());
  std::int64_t seq = d->Turns.Seq;
  if (d->Turns.Session != session) {
    if (auto err = unhold(ctx)) return base::Fail(err);
    auto err = pass_.state.Update([&](Data& s) { s.Turns = Turns{session, 0, {}}; });
    if (err) return base::Fail(err);
    seq = 0;
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::int64_t after = seq;
  std::int32_t cap = kPageSize;
  for (;;) {
    auto page = readPage(ctx, turnPages_, cap, [&](const base::Context& c, std::int32_t n) {
      return pass_.velk.Turns(c, session, after, n);
    });
    if (!page) return base::Fail(page.error());
    for (const auto& t : page->GetItems()) {
      if (t.ended_at && seen.insert(t.id).second) ids.push_back(t.id);
      seq = std::max(seq, t.seq);
    }
    Paging next = nextPage(page->GetMore(), page->GetItems().size(), after, seq);
    if (next == Paging::Stuck) pass_.log.Warn("following the secretary", {{"error", kStuckPage}});
    if (next != Paging::Next) break;
    after = seq;
  }
  return std::pair{std::move(ids), seq};
}

base::Error Follower::settleTurns(const base::Context& ctx, const std::string& session,
                                  const std::vector<std::string>& ended, std::int64_t seq) {
  for (const auto& id : ended) {
    auto d = pass_.state.Read();
    if (!d) return d.error();
    auto it = d->Turns.Held.find(id);
    if (it == d->Turns.Held.end() || !d->Binding || d->Turns.Session != session) continue;
    const Held h = it->second;
    const std::string openID = d->Binding->OpenID;
    bool aloud = false;
    if (auto err = pass_.state.Writable()) return err;  // as a card: nothing goes out that is not recorded
    if (reading() != Aloud::No && fresh(h.Updated, pass_.clock.Now()))
      aloud = voice_->reply(ctx, openID, h.ID, h.Text);
    if (!aloud && !h.Texted)
      if (auto err = show(ctx, openID, h.ID, h.Text)) return err;
    auto err = pass_.state.Update([&](Data& s) {
      s.Turns.Held.erase(id);
      if (aloud && !h.Texted) {
        s.Withheld = Withheld{h.ID, h.Text};
        sent(s.Replies, h.ID);
      }
    });
    if (err) return err;
  }
  return pass_.state.Update([&](Data& s) {
    if (s.Turns.Session == session) s.Turns.Seq = std::max(s.Turns.Seq, seq);
  });
}

}  // namespace feishu
