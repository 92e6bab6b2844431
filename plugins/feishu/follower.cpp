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
      messages_(s.tick),
      turns_(s.tick) {}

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

  EndedTurns turns;
  if (reading() != Aloud::No) {
    auto t = endedTurns(ctx, cur.Session);
    if (!t) return t.error();
    turns = std::move(*t);
  } else if (auto err = unhold(ctx)) {
    return err;
  }

  if (auto err = drain(ctx, cur.Device, cur.Session, cur.Messages)) return err;
  if (auto err = settleTurns(ctx, cur.Session, turns.ended, turns.seq)) return err;
  // The replies went out; the turns wait for theirs.
  if (turns.heldUp) return turns.heldUp;
  if (held_) held_("");
  pass_.report(ctx);
  return {};
}

Probes Follower::messageProbes(const base::Context& ctx, const std::string& conversation) const {
  Probes p;
  p.after = [this, &ctx, conversation](std::int64_t n) {
    return probed(bounded(
        ctx, [&](const base::Context& c) { return pass_.velk.ListSessionCopyMessages(c, conversation, n, 1); }));
  };
  p.below = [this, &ctx, conversation](std::int64_t n) {
    return probed(bounded(ctx,
                          [&](const base::Context& c) {
                            return pass_.velk.LatestSessionCopyMessages(c, conversation, 1, n);
                          }),
                  true);
  };
  return p;
}

base::Error Follower::drain(const base::Context& ctx, const std::string& device, const std::string& conversation,
                            std::int64_t after) {
  if (conversation.empty()) return {};
  Walk<api::Message> w;
  w.list = conversation;
  w.noun = "message";
  w.probes = messageProbes(ctx, conversation);
  w.take = [&](const std::vector<api::Message>& page) { return forward(ctx, page); };
  w.moved = [&](std::int64_t to) { return setCursor(Cursor{device, conversation, to}); };
  w.pass = [&](std::int64_t, std::int64_t to, const base::Error& why) { return passedOver(ctx, conversation, to, why); };
  w.stuck = [&] { pass_.log.Warn("following the secretary", {{"error", kStuckPage}}); };
  base::Error err = messages_.walk(ctx, w, after, [&](const base::Context& c, std::int64_t from, std::int32_t n) {
    return pass_.velk.ListSessionCopyMessages(c, conversation, from, n);
  });
  // The host no longer has the conversation: nothing more to read there.
  if (err && codeOf(err) == api::Code::NOT_FOUND) return {};
  return err;
}

base::Error Follower::passedOver(const base::Context& ctx, const std::string& conversation, std::int64_t seq,
                                 const base::Error& why) {
  auto d = pass_.state.Read();
  if (!d) return d.error();
  if (d->Binding) {
    const std::string openID = d->Binding->OpenID;
    // The key is the message's own: a pass, a host error or a restart between the notice and the
    // cursor's move posts it once.
    const std::string key = derive({"passed over", conversation, std::to_string(seq)});
    if (auto err = deliver(ctx, [&] { return pass_.feishu.Text(ctx, openID, kPassedOver, key); })) return err;
  }
  pass_.log.Warn("a message of the conversation could not be read and was passed over",
                 {{"seq", seq}, {"error", said(why)}});
  return {};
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
  return letGo(ctx, openID, pick->first, Held(pick->second));
}

base::Error Follower::letGo(const base::Context& ctx, const std::string& openID, const std::string& turn,
                            const Held& h) {
  if (!h.Texted)
    if (auto err = show(ctx, openID, h.ID, h.Text)) return err;
  return pass_.state.Update([&](Data& d) {
    // Only the entry let go: a newer reply of the same turn stays held.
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

Walk<api::Turn> Follower::turnWalk(const base::Context& ctx, const std::string& session) {
  Walk<api::Turn> w;
  w.list = session;
  w.noun = "turn";
  w.probes.after = [this, &ctx, session](std::int64_t n) {
    return probed(bounded(ctx, [&](const base::Context& c) { return pass_.velk.Turns(c, session, n, 1); }));
  };
  // Both walks of the turns come this way: the log names a stretch once.
  w.pass = [this, session](std::int64_t from, std::int64_t to, const base::Error& why) {
    if (turns_.lasting.tell(session, from))
      pass_.log.Warn("a turn of the conversation could not be read and was passed over",
                     {{"seq", to}, {"error", said(why)}});
    return base::Error();
  };
  w.stuck = [this] { pass_.log.Warn("following the secretary", {{"error", kStuckPage}}); };
  return w;
}

base::Result<Follower::EndedTurns> Follower::endedTurns(const base::Context& ctx, const std::string& session) {
  auto d = pass_.state.Read();
  if (!d) return base::Fail(d.error());
  EndedTurns out;
  out.seq = d->Turns.Seq;
  if (d->Turns.Session != session) {
    if (auto err = unhold(ctx)) return base::Fail(err);
    auto err = pass_.state.Update([&](Data& s) { s.Turns = Turns{session, 0, {}}; });
    if (err) return base::Fail(err);
    out.seq = 0;
    unreadTurns_ = false;
  }
  std::set<std::string> seen;
  bool passed = false;
  Walk<api::Turn> w = turnWalk(ctx, session);
  w.take = [&](const std::vector<api::Turn>& page) {
    for (const auto& t : page)
      if (t.ended_at && seen.insert(t.id).second) out.ended.push_back(t.id);
    return base::Error();
  };
  w.moved = [&](std::int64_t to) {
    out.seq = to;
    return base::Error();
  };
  auto told = w.pass;
  w.pass = [&](std::int64_t from, std::int64_t to, const base::Error& why) {
    passed = true;
    return told(from, to, why);
  };
  base::Error err = turns_.walk(ctx, w, out.seq, [&](const base::Context& c, std::int64_t from, std::int32_t n) {
    return pass_.velk.Turns(c, session, from, n);
  });
  // A turn that cannot be read yet holds up the turns, not the replies.
  if (err && !heldUp(err)) return base::Fail(err);
  out.heldUp = err;
  if (passed) unreadTurns_ = true;
  if (unreadTurns_ && !out.heldUp)
    if (auto e = releaseUnread(ctx, session, out.ended)) return base::Fail(e);
  return out;
}

base::Error Follower::releaseUnread(const base::Context& ctx, const std::string& session,
                                    std::vector<std::string>& ended) {
  auto d = pass_.state.Read();
  if (!d) return d.error();
  if (d->Turns.Held.empty() || !d->Binding || d->Turns.Session != session) {
    unreadTurns_ = false;
    return {};
  }
  // Which held replies' turns read, from the first turn on: a turn passed over may be any of them.
  std::set<std::string> read;
  Walk<api::Turn> w = turnWalk(ctx, session);
  w.take = [&](const std::vector<api::Turn>& page) {
    for (const auto& t : page) {
      if (!d->Turns.Held.contains(t.id)) continue;
      read.insert(t.id);
      if (t.ended_at && std::ranges::find(ended, t.id) == ended.end()) ended.push_back(t.id);
    }
    return base::Error();
  };
  base::Error err = turns_.walk(ctx, w, 0, [&](const base::Context& c, std::int64_t from, std::int32_t n) {
    return pass_.velk.Turns(c, session, from, n);
  });
  // Not every turn could be read this time (nor was any reply let go): asked again at the next pass.
  if (err) return {};
  unreadTurns_ = false;
  for (const auto& [turn, h] : d->Turns.Held) {
    if (read.contains(turn)) continue;
    // Its turn cannot be read, so it is never known to have ended: shown, and not read aloud.
    if (auto e = letGo(ctx, d->Binding->OpenID, turn, h)) return e;
  }
  return {};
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
