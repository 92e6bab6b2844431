// Reply display and holding: cards of a reply's markdown, and the replies held by turn while voice is
// on. Everything here runs on the follow loop, the only writer of Turns, Held and Sent.
#include "plugins/feishu/display.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "plugins/feishu/runner.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// Go's unicode.IsSpace.
bool spaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Unicode white space off both ends.
std::string_view trimSpace(std::string_view s) {
  std::size_t w = 0;
  while (!s.empty() && spaceRune(base::DecodeRune(s, 0, &w))) s.remove_prefix(w);
  while (!s.empty()) {
    // Steps back to the lead byte of the last character, so a text ending in U+3000 (E3 80 80)
    // loses all three bytes at once.
    std::size_t i = s.size() - 1;
    while (i > 0 && continuation(s[i])) --i;
    if (!spaceRune(base::DecodeRune(s, i, &w))) break;
    s = s.substr(0, i);
  }
  return s;
}

// Characters are code points; host texts are valid UTF-8 once decoded.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// The byte offset after the first n characters.
std::size_t offsetOf(std::string_view s, std::size_t n) {
  // Only lead bytes use up n, so no character is split: with "éab" and n 2, those at 0 and 2
  // count, and the cut is at 3.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (n == 0) return i;
    --n;
  }
  return s.size();
}

// A fence line: "^\s*(```|~~~)" with RE2's ASCII \s.
bool fence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' || line[i] == '\r'))
    ++i;
  line.remove_prefix(i);
  return line.starts_with("```") || line.starts_with("~~~");
}

// Gives at least one line, even for an empty text, so front() on the result is valid. The views
// point into s, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find('\n');
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string cardOf(std::string_view content) {
  base::JsonWriter w;
  w.BeginObject().Key("schema").String("2.0");
  w.Key("config").BeginObject().Key("wide_screen_mode").Bool(true).EndObject();
  w.Key("body").BeginObject().Key("elements").BeginArray();
  w.BeginObject().Key("tag").String("markdown").Key("content").String(content).EndObject();
  w.EndArray().EndObject().EndObject();
  return w.take();
}

std::string numbered(std::size_t i, std::size_t k, std::string_view piece) {
  return fmt::format("**（{}/{}）**\n\n{}", i, k, piece);
}

// Smallest limit the byte split goes down to; below it lines has no room left to cut.
constexpr std::size_t kMinSplit = 64;

// splitToFit cuts a piece at half its limit, and the parts that still do not fit at half again,
// until every part fits. Parts are measured with room for a counter of three digits each way.
void splitToFit(std::string_view piece, std::size_t m, std::string_view openID, std::vector<std::string>& out) {
  // Only parts too large go on to m / 2. From 3000 the limits run 1500, 750, 375, 187, 93; there
  // the half, 46, is below kMinSplit and the part is taken as it is, which bounds the recursion.
  for (auto& part : lines(piece, m)) {
    bool fits = createBodySize(openID, cardOf(numbered(999, 999, part))) <= kBodyLimit;
    if (fits || m / 2 < kMinSplit || chars(part) <= 1)
      out.push_back(std::move(part));
    else
      splitToFit(part, m / 2, openID, out);
  }
}

}  // namespace

bool final(const api::Message& m) {
  return m.GetAuthor() == api::MessageAuthor::AGENT && m.GetFinal() && m.GetHostKind().empty() &&
         !m.GetTurnID().empty() && !trimSpace(m.GetText()).empty();
}

// Writing the real body counts the second escaping: a quote in the markdown is \" in the card and
// \\\" in the body, four bytes.
std::size_t createBodySize(std::string_view openID, std::string_view card) {
  // As the channel writes it; the uuid is always a derive key of 32 digits.
  base::JsonWriter w;
  w.BeginObject().Key("receive_id").String(openID).Key("msg_type").String("interactive");
  w.Key("content").String(card);
  w.Key("uuid").String(std::string(32, '0'));
  w.EndObject();
  return w.str().size();
}

std::vector<std::string> lines(std::string_view block, std::size_t m) {
  if (chars(block) <= m) return {std::string(block)};
  auto ls = splitLines(block);
  std::string opener = fence(ls.front()) ? std::string(trimSpace(ls.front())) : "";
  // size does not count the repeated opener or the added closing fence, so h stays 20 below m:
  // 5972 for 5992. It is at least 1, because a cut of 0 characters would never shorten the line
  // below.
  const std::size_t h = m > 20 ? m - 20 : 1;

  std::vector<std::string> chunks;
  std::vector<std::string_view> cur;
  std::size_t size = 0;
  auto close = [&] {
    std::string c;
    if (!opener.empty() && !chunks.empty()) c = opener + "\n";
    for (std::size_t i = 0; i < cur.size(); ++i) {
      if (i) c += '\n';
      c += cur[i];
    }
    chunks.push_back(std::move(c));
    cur.clear();
    size = 0;
  };
  for (std::string_view line : ls) {
    for (;;) {
      std::size_t n = chars(line);
      if (n <= h) {
        // The 1 is for the line break: with h 80 and size 50, a line of 29 characters joins and
        // one of 30 starts a new chunk.
        if (!cur.empty() && size + n + 1 > h) close();
        cur.push_back(line);
        size += n + 1;
        break;
      }
      // A line above h is cut every h characters: 200 with h 80 give 80, 80 and 40, and the last
      // part stays open for the lines that follow.
      if (!cur.empty()) close();
      std::size_t at = offsetOf(line, h);
      cur.push_back(line.substr(0, at));
      close();
      line.remove_prefix(at);
    }
  }
  if (!cur.empty()) close();
  if (!opener.empty())
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) chunks[i] += "\n```";
  return chunks;
}

std::vector<std::string> pieces(std::string_view text, std::size_t n) {
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }

  std::vector<std::string> blocks;
  std::vector<std::string> block;
  bool inFence = false;
  for (std::string_view line : splitLines(trimSpace(t))) {
    // Blank lines inside a code block belong to it and end no block. After a fence left open, all
    // the rest is one block, which lines cuts if it is too long.
    if (fence(line)) inFence = !inFence;
    if (!inFence && trimSpace(line).empty()) {
      if (!block.empty()) blocks.push_back(join(block, "\n"));
      block.clear();
      continue;
    }
    block.emplace_back(line);
  }
  if (!block.empty()) blocks.push_back(join(block, "\n"));

  const std::size_t m = n > 8 ? n - 8 : 1;
  std::vector<std::string> out;
  std::string piece;
  std::size_t size = 0;
  for (const auto& b : blocks) {
    for (auto& part : lines(b, m)) {
      std::size_t pn = chars(part);
      // The 2 is for the blank line between parts: with n 6000 and size 3000, a part of 2998
      // characters joins and one of 2999 opens the next piece.
      if (!piece.empty() && size + pn + 2 > n) {
        out.push_back(std::move(piece));
        piece.clear();
        size = 0;
      }
      if (!piece.empty()) {
        piece += "\n\n";
        size += 2;
      }
      piece += part;
      size += pn;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> Cards(std::string_view markdown, std::size_t n, std::string_view openID) {
  std::string receiver = openID.empty() ? "ou_" + std::string(32, '0') : std::string(openID);
  auto texts = pieces(markdown, n);
  auto render = [&](std::size_t i) {
    return cardOf(texts.size() > 1 ? numbered(i + 1, texts.size(), texts[i]) : texts[i]);
  };
  // Escaped twice on the way (card JSON inside the request's JSON), a text of n characters can pass
  // Feishu's body limit; such a piece alone is cut again, so every reply that fits keeps its cards.
  for (;;) {
    // A cut raises the count, which can lengthen each counter, as from 9/9 to 10/10, so all pieces
    // are measured again. The last pass cuts nothing, so its measured counters are those the cards
    // get.
    std::vector<std::string> next;
    bool changed = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (createBodySize(receiver, render(i)) <= kBodyLimit) {
        next.push_back(texts[i]);
        continue;
      }
      std::size_t before = next.size();
      splitToFit(texts[i], std::max(n / 2, kMinSplit), receiver, next);
      // A piece that comes back whole is no change; counting it as one would keep the loop going
      // without end.
      changed = changed || next.size() - before > 1;
    }
    texts = std::move(next);
    if (!changed) break;
  }
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(render(i));
  return out;
}

bool before(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a), tb = base::ParseRFC3339(b);
  return ta && tb && *ta < *tb;
}

bool fresh(std::string_view t, base::WallTime now) {
  auto at = base::ParseRFC3339(t);
  return !at || now - *at <= base::Duration(10min);
}

base::Error Runner::show(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                         const std::string& text) {
  auto cards = Cards(cardText(text), kCardLimit, openID);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // The same key for the same card of the same message: a repeat after a failure posts nothing twice.
    std::string key = derive({"piece", messageID, std::to_string(i)});
    auto err = deliver(ctx, [&] {
      auto r = feishu->Card(ctx, openID, cards[i], key);
      return r ? base::Error() : r.error();
    });
    if (err) return err;
  }
  // Reached only after the last card. If the second of three fails, the message stays unnoted and
  // a repeat starts at card 0 with the same keys.
  return state->Update([&](Data& d) { sent(d.replies, messageID); });
}

base::Error Runner::reply(const base::Context& ctx, const api::Message& m, const Data& d) {
  // The binding is read unchecked, so the caller must make sure there is one.
  const std::string& openID = d.binding->open_id;
  int md = mode();
  if (md == 0) {
    // Mode 0 holds nothing, so replies held so far go out first, ahead of this one.
    if (auto err = unhold(ctx)) return err;
    return show(ctx, openID, m.GetID(), m.GetText());
  }
  std::string turn = m.GetTurnID();
  const Held* held = nullptr;
  if (auto it = d.turns.held.find(turn); it != d.turns.held.end()) held = &it->second;

  // Equal or unreadable times make m the newer reply. The one it displaces is shown now, unless it
  // was already, and the last step overwrites its entry.
  if (held && held->id != m.GetID()) {
    // Not the turn's latest: it will not be read aloud.
    if (before(m.GetCreatedAt(), held->created)) return show(ctx, openID, m.GetID(), m.GetText());
    if (!held->texted)
      if (auto err = show(ctx, openID, held->id, held->text)) return err;
  }
  // Replacing a turn's own entry needs no room; only a new turn with 20 held makes the oldest go
  // out.
  if (!held && d.turns.held.size() >= kMaxHeld)
    if (auto err = release(ctx, openID, d.turns.held)) return err;

  Held h{m.GetID(), m.GetText(), m.GetCreatedAt(), m.GetUpdatedAt(), false};
  if (md == 1) {
    if (auto err = show(ctx, openID, m.GetID(), m.GetText())) return err;
    h.texted = true;
  }
  return state->Update([&](Data& s) { s.turns.held[turn] = h; });
}

// held must not be empty, as pick is read unchecked. The entry is erased only after show
// succeeded, so a failed delivery leaves it held.
base::Error Runner::release(const base::Context& ctx, const std::string& openID,
                            const std::map<std::string, Held>& held) {
  auto pick = held.begin();
  for (auto it = held.begin(); it != held.end(); ++it)
    if (before(it->second.created, pick->second.created)) pick = it;
  const std::string turn = pick->first;
  const Held h = pick->second;
  if (!h.texted)
    if (auto err = show(ctx, openID, h.id, h.text)) return err;
  return state->Update([&](Data& d) {
    // Only the entry that was released: a newer reply of the same turn stays held.
    if (auto it = d.turns.held.find(turn); it != d.turns.held.end() && it->second.id == h.id) d.turns.held.erase(it);
  });
}

base::Error Runner::unhold(const base::Context& ctx) {
  // release takes out one entry, so the state is read anew for the next. Without a binding the
  // entries stay and no error is given.
  for (;;) {
    auto d = state->Read();
    if (!d) return d.error();
    if (d->turns.held.empty() || !d->binding) return {};
    if (auto err = release(ctx, d->binding->open_id, d->turns.held)) return err;
  }
}

base::Result<std::pair<std::vector<std::string>, std::int64_t>> Runner::endedTurns(const base::Context& ctx,
                                                                                   const std::string& session) {
  auto d = state->Read();
  if (!d) return base::Fail(d.error());
  std::int64_t seq = d->turns.seq;
  // The replacement empties held, so the old session's replies go out first. If that fails, the
  // old session stays stored and the next call tries again.
  if (d->turns.session != session) {
    if (auto err = unhold(ctx)) return base::Fail(err);
    auto err = state->Update([&](Data& s) { s.turns = Turns{session, 0, {}}; });
    if (err) return base::Fail(err);
    seq = 0;
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::int64_t after = seq;
  for (;;) {
    auto page = velk.Turns(ctx, session, after);
    if (!page) return base::Fail(page.error());
    for (const auto& t : page->GetItems()) {
      if (t.ended_at && seen.insert(t.id).second) ids.push_back(t.id);
      seq = std::max(seq, t.seq);
    }
    // An empty page does not move seq, so going on would ask for the same page again, even if it
    // claims more.
    if (!page->GetMore() || page->GetItems().empty()) break;
    after = seq;
  }
  // seq is only handed out; settleTurns stores it after settling, so until then a new call reads
  // the same turns again.
  return std::pair{std::move(ids), seq};
}

base::Error Runner::settleTurns(const base::Context& ctx, const std::string& session,
                                const std::vector<std::string>& ended, std::int64_t seq) {
  for (const auto& id : ended) {
    // Read anew, as the round before changed held. An id settled earlier has no entry and is
    // skipped, so a repeated list settles nothing twice.
    auto d = state->Read();
    if (!d) return d.error();
    auto it = d->turns.held.find(id);
    if (it == d->turns.held.end() || !d->binding || d->turns.session != session) continue;
    const Held h = it->second;
    const std::string openID = d->binding->open_id;
    bool aloud = false;
    // voiceReply stands last, so it runs only for a recent reply with voice on. If it gives false,
    // the reply goes out as text unless it already did.
    if (mode() != 0 && fresh(h.updated, clock.Now()) && voiceReply) aloud = voiceReply(ctx, openID, h.id, h.text);
    if (!aloud && !h.texted)
      if (auto err = show(ctx, openID, h.id, h.text)) return err;
    auto err = state->Update([&](Data& s) {
      s.turns.held.erase(id);
      // show notes a reply in replies itself. One that was only read aloud never passed through
      // it, so it is noted here and its text kept in withheld.
      if (aloud && !h.texted) {
        s.withheld = Withheld{h.id, h.text};
        sent(s.replies, h.id);
      }
    });
    if (err) return err;
  }
  return state->Update([&](Data& s) {
    // max keeps seq from going back; the session check keeps it out of another session's Turns.
    if (s.turns.session == session) s.turns.seq = std::max(s.turns.seq, seq);
  });
}

}  // namespace feishu
