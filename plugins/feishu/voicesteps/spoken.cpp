/*
 * Chooses what to say for a reply and keeps it within the longest reading. saysOf splits off the
 * spoken block, which is parsed into tokens, cut by within and written out as SSML; a block that
 * does not parse, a short reply or a notice takes the plain path through the same cut. Lengths are
 * estimated from character counts, and the cut is made on tokens before the markup is written, so
 * it cannot split a tag. The functions keep no state between calls.
 */
#include "plugins/feishu/voicesteps/spoken.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "plugins/feishu/voicesteps/internal/spoken.h"

namespace feishu {

namespace {

// The first n characters of s.
std::string_view prefix(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  eachRune(s, [&](char32_t, std::size_t i, std::size_t w) {
    if (n > 0) {
      --n;
      end = i + w;
    }
  });
  return s.substr(0, end);
}

// The ASCII full stop is left out, so "a.b" or a decimal number is not taken for two sentences.
bool sentenceEnd(char32_t r) {
  switch (r) {
    case U'。': case U'！': case U'？': case U'；': case U'!': case U'?': case U';':
      return true;
    default:
      return false;
  }
}

Token words(std::string w) { return Token{Token::Kind::Words, std::move(w), {}}; }
Token mark(Token::Kind k) { return Token{k, {}, {}}; }

// Start and End cost nothing. Words are truncated to whole nanoseconds token by token, so 9
// characters take 2.16 s less one nanosecond.
base::Duration cost(const Token& t) {
  if (t.kind == Token::Kind::Pause) return t.pause;
  if (t.kind != Token::Kind::Words) return {};
  double seconds = said(t.words) / kSpeakingRate;
  return base::Duration(static_cast<std::int64_t>(seconds * 1e9));
}

bool inXMLRange(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void escapeText(std::string& out, std::string_view s) {
  eachRune(s, [&](char32_t r, std::size_t i, std::size_t w) {
    switch (r) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += "&#34;"; return;
      case '\'': out += "&#39;"; return;
      case '\t': out += "&#x9;"; return;
      case '\n': out += "&#xA;"; return;
      case '\r': out += "&#xD;"; return;
      default: break;
    }
    // A byte that is not valid UTF-8 arrives as U+FFFD with width 1; copying it would put the raw
    // byte into the XML, so the encoded replacement character is written instead.
    if ((r == 0xFFFD && w == 1) || !inXMLRange(r))
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, w));
  });
}

}  // namespace

voice::Utterance saysOf(std::string_view text, bool voiceOnly) {
  std::string_view tail = voiceOnly ? kTailVoiceOnly : kTail;
  Split s = splitSpoken(text);
  if (s.Found) {
    auto u = spokenOf(s.Block, tail);
    // An empty result means that the block says nothing, so the card text gets its turn.
    if (!u.Text.empty()) return u;
  }
  if (short_(s.Card)) return plainOf(base::TrimSpace(s.Card), tail);
  return plainOf(voiceOnly ? kNoticeVoiceOnly : kNotice, tail);
}

bool short_(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty() || base::RuneCount(t) > static_cast<std::size_t>(kShortReply)) return false;
  if (t.find_first_of("|`<") != std::string_view::npos) return false;
  // The added line break lets a marker on the first line match as on later ones: "# a" is refused,
  // "2 * 3" is not.
  std::string lines = "\n" + std::string(t);
  for (std::string_view start : {"\n#", "\n-", "\n*"})
    if (lines.find(start) != std::string::npos) return false;
  // Blanks never hold a slash, so no word has one exactly when the text has none.
  return t.find_first_of("/\\") == std::string_view::npos;
}

std::string ssml(const std::vector<Token>& tokens) {
  std::string out = "<speak>";
  for (const auto& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Start: out += "<s>"; break;
      case Token::Kind::End: out += "</s>"; break;
      case Token::Kind::Pause:
        // The division truncates nanoseconds to milliseconds: 1.2345 s becomes 1234ms.
        out += fmt::format("<break time=\"{}ms\"/>", t.pause.count() / 1'000'000);
        break;
      case Token::Kind::Words: escapeText(out, t.words); break;
    }
  }
  out += "</speak>";
  return out;
}

voice::Utterance spokenOf(std::string_view block, std::string_view tail) {
  auto toks = parseSpoken(block);
  if (!toks) return plainOf(untagged(block), tail);
  // A block of pauses alone says nothing, however long its pauses are.
  bool says = std::any_of(toks->begin(), toks->end(),
                          [](const Token& t) { return t.kind == Token::Kind::Words && said(t.words) > 0; });
  if (!says) return {};
  return voice::Utterance{ssml(within(*toks, tail)), true, {}, {}};
}

voice::Utterance plainOf(std::string_view text, std::string_view tail) {
  std::string joined;
  // The tail arrives as a group; its Start and End are dropped, as plain text has no markup.
  for (const auto& t : within({words(std::string(text))}, tail))
    if (t.kind == Token::Kind::Words) joined += t.words;
  return voice::Utterance{std::string(base::TrimSpace(joined)), false, {}, {}};
}

base::Duration lasts(const std::vector<Token>& tokens) {
  base::Duration total{};
  for (const auto& t : tokens) total += cost(t);
  return total;
}

std::vector<Token> within(const std::vector<Token>& tokens, std::string_view tail) {
  if (lasts(tokens) <= kLongestReading) return tokens;
  const std::vector<Token> group = {mark(Token::Kind::Start), words(std::string(tail)), mark(Token::Kind::End)};
  // The tail is paid for first: kTail has 9 characters, about 2.16 s, which leaves 117.84 s or 491
  // characters.
  const base::Duration budget = kLongestReading - lasts(group);

  std::vector<Token> flat;
  for (const auto& t : tokens) {
    if (t.kind != Token::Kind::Words) {
      flat.push_back(t);
      continue;
    }
    for (auto& piece : sentences(t.words)) flat.push_back(words(std::move(piece)));
  }

  base::Duration total{};
  bool inside = false, closeGroup = false;
  std::optional<std::size_t> cut;  // how many tokens to keep
  for (std::size_t i = 0; i < flat.size(); ++i) {
    Token& t = flat[i];
    const base::Duration before = total;
    total += cost(t);
    if (total > budget) {
      // Once there is a cut point, the reading falls back to it; a pause that overflows before
      // there is one leaves nothing but the tail.
      if (cut || t.kind != Token::Kind::Words) break;
      // A first sentence too long on its own keeps the characters that fit.
      double remaining = static_cast<double>((budget - before).count()) / 1e9;
      // With 96 s of words and a 2 s pause used, 19.84 s remain, and 82.67 characters are
      // truncated to 82.
      double k = std::clamp(std::trunc(remaining * kSpeakingRate), 0.0, static_cast<double>(base::RuneCount(t.words)));
      t.words = std::string(prefix(t.words, static_cast<std::size_t>(k)));
      cut = i + 1;
      closeGroup = inside;
      break;
    }
    switch (t.kind) {
      case Token::Kind::Start:
        inside = true;
        break;
      case Token::Kind::End:
        inside = false;
        cut = i + 1;
        closeGroup = false;
        break;
      case Token::Kind::Pause:
        if (!inside) {
          cut = i + 1;
          closeGroup = false;
        }
        break;
      case Token::Kind::Words:
        if (!inside) {
          cut = i + 1;
          closeGroup = false;
        } else if (ends(t.words)) {
          cut = i + 1;
          closeGroup = true;
        }
        break;
    }
  }

  std::vector<Token> out(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(cut.value_or(0)));
  // A cut after a sentence inside a group leaves the group open; without this End the tail's group
  // would start inside it and the SSML would be unbalanced.
  if (closeGroup) out.push_back(mark(Token::Kind::End));
  out.insert(out.end(), group.begin(), group.end());
  return out;
}

bool ends(std::string_view text) {
  // Trimming keeps a line break after the closing mark from hiding it; blank text leaves last at
  // 0, which ends nothing.
  char32_t last = 0;
  eachRune(base::TrimSpace(text), [&](char32_t r, std::size_t, std::size_t) { last = r; });
  return sentenceEnd(last);
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // Joined, the pieces give the text back: blanks after a closing mark start the next piece.
  eachRune(text, [&](char32_t r, std::size_t i, std::size_t w) {
    if (!sentenceEnd(r)) return;
    out.emplace_back(text.substr(from, i + w - from));
    from = i + w;
  });
  if (from < text.size()) out.emplace_back(text.substr(from));
  return out;
}

int said(std::string_view text) {
  int n = 0;
  eachRune(text, [&](char32_t r, std::size_t, std::size_t) { n += base::IsSpace(r) ? 0 : 1; });
  return n;
}


bool asksForText(std::string_view text) {
  static constexpr std::u32string_view kTrim = U" \t\r\n\u3000。.!！?？,，、~～「」『』\"'“”‘’";
  std::size_t b = text.size(), e = 0;
  bool seen = false;
  eachRune(text, [&](char32_t r, std::size_t i, std::size_t w) {
    // Marks between two kept characters stay inside the range from b to e, so 文 字 does not match.
    if (kTrim.find(r) != std::u32string_view::npos) return;
    if (!seen) b = i;
    seen = true;
    e = i + w;
  });
  return seen && text.substr(b, e - b) == "文字";
}

}  // namespace feishu
