#include "plugins/feishu/voicesteps/spoken.h"

#include <expat.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace feishu {

namespace {

constexpr std::string_view kOpen = "<spoken>", kClose = "</spoken>";

// Calls f(rune, offset, width) for each character of s; an invalid byte is one U+FFFD.
template <class F>
void eachRune(std::string_view s, F&& f) {
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = base::DecodeRune(s, i, &w);
    f(r, i, w);
  }
}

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

bool sentenceEnd(char32_t r) {
  switch (r) {
    case U'。': case U'！': case U'？': case U'；': case U'!': case U'?': case U';':
      return true;
    default:
      return false;
  }
}

Token words(std::string w) { return Token{Token::Kind::Words, std::move(w), {}}; }
Token pause(base::Duration d) { return Token{Token::Kind::Pause, {}, d}; }
Token mark(Token::Kind k) { return Token{k, {}, {}}; }

base::Duration cost(const Token& t) {
  if (t.kind == Token::Kind::Pause) return t.pause;
  if (t.kind != Token::Kind::Words) return {};
  double seconds = said(t.words) / kSpeakingRate;
  return base::Duration(static_cast<std::int64_t>(seconds * 1e9));
}

// The local part of an element or attribute name: a namespace prefix is ignored.
std::string_view local(std::string_view name) {
  auto c = name.find(':');
  if (c == std::string_view::npos || c == 0 || c + 1 == name.size() || name.find(':', c + 1) != std::string_view::npos)
    return name;
  return name.substr(c + 1);
}

// What the tokenizer's callbacks build. Expat hands character data over in pieces (around
// entities, at line ends), so a run is gathered whole before its white space is collapsed.
struct reader {
  std::vector<Token> out;
  std::string text;
  int depth = 0;  // of s elements

  void flush() {
    if (text.empty()) return;
    std::string w = spaced(text);
    text.clear();
    if (!w.empty()) out.push_back(words(std::move(w)));
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<reader*>(data);
  r.flush();
  auto n = local(name);
  if (n == "s") {
    if (r.depth == 0) r.out.push_back(mark(Token::Kind::Start));
    ++r.depth;
  } else if (n == "p") {
    if (r.depth == 0) r.out.push_back(pause(kDefaultPause));
  } else if (n == "break") {
    Attributes a;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) a.emplace_back(atts[i], atts[i + 1]);
    r.out.push_back(pause(pauseOf(a)));
  }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& r = *static_cast<reader*>(data);
  r.flush();
  if (local(name) == "s" && r.depth > 0 && --r.depth == 0) r.out.push_back(mark(Token::Kind::End));
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  static_cast<reader*>(data)->text.append(s, static_cast<std::size_t>(len));
}

// Comments, processing instructions and CDATA bounds end a run of character data.
void XMLCALL onComment(void* data, const XML_Char*) { static_cast<reader*>(data)->flush(); }
void XMLCALL onInstruction(void* data, const XML_Char*, const XML_Char*) { static_cast<reader*>(data)->flush(); }
void XMLCALL onCdata(void* data) { static_cast<reader*>(data)->flush(); }

struct parser {
  XML_Parser p = XML_ParserCreate("UTF-8");
  ~parser() {
    if (p) XML_ParserFree(p);
  }
};

// Patterns for markup that did not parse, compiled on first use: nothing of the voice side is built
// before a reply is spoken.
struct patterns {
  RE2 tag{"<[^<>]*>"};
  RE2 opening{R"(<[/!?]?[A-Za-z][\w:-]*)"};
};

const patterns& pats() {
  static const patterns p;
  return p;
}

std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (auto [name, c] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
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
    if ((r == 0xFFFD && w == 1) || !inXMLRange(r))
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, w));
  });
}

// The block's own text, markup removed, for a card.
std::string textOf(std::string_view block) {
  auto toks = parseSpoken(block);
  if (!toks) return untagged(block);
  std::string joined;
  for (const auto& t : *toks)
    if (t.kind == Token::Kind::Words) joined.append(t.words).append(" ");
  return spaced(joined);
}

}  // namespace

voice::Utterance saysOf(std::string_view text, bool voiceOnly) {
  std::string_view tail = voiceOnly ? kTailVoiceOnly : kTail;
  Split s = splitSpoken(text);
  if (s.Found) {
    auto u = spokenOf(s.Block, tail);
    if (!u.Text.empty()) return u;
  }
  if (short_(s.Card)) return plainOf(base::TrimSpace(s.Card), tail);
  return plainOf(voiceOnly ? kNoticeVoiceOnly : kNotice, tail);
}

Split splitSpoken(std::string_view text) {
  Split none{std::string(text), {}, false};
  auto at = text.rfind(kOpen);
  if (at == std::string_view::npos) return none;
  std::string_view rest = text.substr(at + kOpen.size()), block;
  auto end = rest.find(kClose);
  if (end == std::string_view::npos) {
    // An unclosed tag beside a backtick is the markup being shown, not used.
    if (rest.find('`') != std::string_view::npos) return none;
    block = rest;
  } else {
    if (!base::TrimSpace(rest.substr(end + kClose.size())).empty()) return none;
    block = rest.substr(0, end);
  }
  std::string_view card = text.substr(0, at);
  while (!card.empty() && (card.back() == ' ' || card.back() == '\t' || card.back() == '\n')) card.remove_suffix(1);
  return Split{std::string(card), std::string(block), true};
}

std::string cardOf(std::string_view text) {
  Split s = splitSpoken(text);
  if (!s.Found || !base::TrimSpace(s.Card).empty()) return std::move(s.Card);
  return textOf(s.Block);
}

bool short_(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty() || base::RuneCount(t) > static_cast<std::size_t>(kShortReply)) return false;
  if (t.find_first_of("|`<") != std::string_view::npos) return false;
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
  for (const auto& t : within({words(std::string(text))}, tail))
    if (t.kind == Token::Kind::Words) joined += t.words;
  return voice::Utterance{std::string(base::TrimSpace(joined)), false, {}, {}};
}

base::Result<std::vector<Token>> parseSpoken(std::string_view block) {
  std::string doc;
  doc.reserve(block.size() + kOpen.size() + kClose.size());
  doc.append(kOpen).append(block).append(kClose);
  if (doc.size() > static_cast<std::size_t>(INT_MAX)) return base::Fail(base::Error::New("spoken: block too long"));
  parser x;
  if (!x.p) return base::Fail(base::Error::New("spoken: no XML parser"));
  reader r;
  XML_SetUserData(x.p, &r);
  XML_SetElementHandler(x.p, onStart, onEnd);
  XML_SetCharacterDataHandler(x.p, onText);
  XML_SetCommentHandler(x.p, onComment);
  XML_SetProcessingInstructionHandler(x.p, onInstruction);
  XML_SetCdataSectionHandler(x.p, onCdata, onCdata);
  if (XML_Parse(x.p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
    return base::Fail(base::Error::Format("spoken: {} at column {}", XML_ErrorString(XML_GetErrorCode(x.p)),
                                          XML_GetCurrentColumnNumber(x.p)));
  }
  r.flush();
  return std::move(r.out);
}

base::Duration pauseOf(const Attributes& attrs) {
  for (const auto& [name, value] : attrs) {
    if (local(name) != "time") continue;
    auto d = base::ParseDuration(base::TrimSpace(value));
    if (d) return std::clamp(*d, kShortestBreak, kLongestBreak);
  }
  return kDefaultPause;
}

std::string untagged(std::string_view block) {
  std::string s = base::FixUTF8(block);
  RE2::GlobalReplace(&s, pats().tag, " ");
  RE2::GlobalReplace(&s, pats().opening, " ");
  s = decodeEntities(s);
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '<' || c == '>'; }, ' ');
  return spaced(s);
}

std::string spaced(std::string_view text) {
  std::string out;
  char32_t last = 0;  // the last character written
  std::size_t word = std::string_view::npos;
  char32_t first = 0, end = 0;
  auto put = [&](std::size_t upTo) {
    if (!out.empty() && !wide(last) && !wide(first)) out += ' ';
    out.append(text.substr(word, upTo - word));
    last = end;
    word = std::string_view::npos;
  };
  eachRune(text, [&](char32_t r, std::size_t i, std::size_t) {
    if (base::IsSpace(r)) {
      if (word != std::string_view::npos) put(i);
      return;
    }
    if (word == std::string_view::npos) {
      word = i;
      first = r;
    }
    end = r;
  });
  if (word != std::string_view::npos) put(text.size());
  return out;
}

base::Duration lasts(const std::vector<Token>& tokens) {
  base::Duration total{};
  for (const auto& t : tokens) total += cost(t);
  return total;
}

std::vector<Token> within(const std::vector<Token>& tokens, std::string_view tail) {
  if (lasts(tokens) <= kLongestReading) return tokens;
  const std::vector<Token> group = {mark(Token::Kind::Start), words(std::string(tail)), mark(Token::Kind::End)};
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
      if (cut || t.kind != Token::Kind::Words) break;
      // A first sentence too long on its own keeps the characters that fit.
      double remaining = static_cast<double>((budget - before).count()) / 1e9;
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
  if (closeGroup) out.push_back(mark(Token::Kind::End));
  out.insert(out.end(), group.begin(), group.end());
  return out;
}

bool ends(std::string_view text) {
  char32_t last = 0;
  eachRune(base::TrimSpace(text), [&](char32_t r, std::size_t, std::size_t) { last = r; });
  return sentenceEnd(last);
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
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

bool wide(char32_t r) { return r > 0xFF && !base::IsSpace(r); }

bool asksForText(std::string_view text) {
  static constexpr std::u32string_view kTrim = U" \t\r\n\u3000。.!！?？,，、~～「」『』\"'“”‘’";
  std::size_t b = text.size(), e = 0;
  bool seen = false;
  eachRune(text, [&](char32_t r, std::size_t i, std::size_t w) {
    if (kTrim.find(r) != std::u32string_view::npos) return;
    if (!seen) b = i;
    seen = true;
    e = i + w;
  });
  return seen && text.substr(b, e - b) == "文字";
}

}  // namespace feishu
