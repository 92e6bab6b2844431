/*
 * Cuts the spoken block off the end of a reply and turns it into tokens for reading aloud. The cut
 * block goes through Expat, whose callbacks share one reader that gathers text and appends tokens
 * in document order. When the block is not well-formed, parsing returns an error and no tokens,
 * and the same block can be reduced to plain text instead. Both ways end in the same white space
 * rule, so words are spaced alike whichever was taken.
 */
#include "plugins/feishu/spoken_block.h"

#include <expat.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/strings.h"
#include "plugins/feishu/internal/spoken_block.h"

namespace feishu {

namespace {

constexpr std::string_view kOpen = "<spoken>", kClose = "</spoken>";

// The local part of an element or attribute name: a namespace prefix is ignored.
std::string_view local(std::string_view name) {
  // "x:s" gives "s"; a name with a colon at either end, or with more than one, is returned whole.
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

  // Has to run before a token is added, or the words before a tag would land after it. A run of
  // white space alone leaves no token.
  void flush() {
    if (text.empty()) return;
    std::string w = spaced(text);
    text.clear();
    if (!w.empty()) out.push_back(Token{Token::Kind::Words, std::move(w), {}});
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<reader*>(data);
  r.flush();
  auto n = local(name);
  if (n == "s") {
    if (r.depth == 0) r.out.push_back(Token{Token::Kind::Start, {}, {}});
    // Depth makes nested s elements one group: Start is written on the step from 0 to 1, End on
    // the step back to 0. The enclosing spoken element matches no branch and adds nothing.
    ++r.depth;
  } else if (n == "p") {
    // Inside a group a p gives no pause, but the flush above still splits the words around it.
    if (r.depth == 0) r.out.push_back(Token{Token::Kind::Pause, {}, kDefaultPause});
  } else if (n == "break") {
    Attributes a;
    // Expat passes names and values in turn, ended by a null pointer.
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) a.emplace_back(atts[i], atts[i + 1]);
    r.out.push_back(Token{Token::Kind::Pause, {}, pauseOf(a)});
  }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& r = *static_cast<reader*>(data);
  r.flush();
  if (local(name) == "s" && r.depth > 0 && --r.depth == 0) r.out.push_back(Token{Token::Kind::End, {}, {}});
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  // Expat's text is not null-terminated, so the length has to be used.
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
  // The first pattern takes whole tags, the second what is left of a cut one, such as "<s" or
  // "</s".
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
    // Decoded text is not scanned again: "&amp;lt;" gives "&", then "lt;" is copied, which makes
    // "&lt;". Other entities stay as written.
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

}  // namespace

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
    // Text after the closing tag means the block is not the reply's end, so the whole reply stays
    // card text.
    if (!base::TrimSpace(rest.substr(end + kClose.size())).empty()) return none;
    block = rest.substr(0, end);
  }
  std::string_view card = text.substr(0, at);
  while (!card.empty() && (card.back() == ' ' || card.back() == '\t' || card.back() == '\n')) card.remove_suffix(1);
  return Split{std::string(card), std::string(block), true};
}

base::Result<std::vector<Token>> parseSpoken(std::string_view block) {
  std::string doc;
  doc.reserve(block.size() + kOpen.size() + kClose.size());
  // XML needs a single root element. A block of "</spoken><spoken>" would make two roots and
  // fails.
  doc.append(kOpen).append(block).append(kClose);
  // XML_Parse takes the length as an int.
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
    // On the block's first line the column also counts the opening tag added above.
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
    // Out-of-range times are clamped, "5s" to 2 s and "50ms" to 100 ms. An unreadable one, such as
    // "500" without a unit, lets the search go on to the next attribute.
    if (d) return std::clamp(*d, kShortestBreak, kLongestBreak);
  }
  return kDefaultPause;
}

std::string untagged(std::string_view block) {
  std::string s = base::FixUTF8(block);
  // Tags go before entities are decoded, so an escaped "&lt;s&gt;" keeps its "s" and loses only
  // the brackets. RE2 expects valid UTF-8, hence the repair first.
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
    // The blank depends on both neighbours, the last character written and the first of the new
    // word: "用 Go 写" becomes "用Go写", while "a b" keeps its blank.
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
  // The last word has no white space after it to trigger the write.
  if (word != std::string_view::npos) put(text.size());
  return out;
}

bool wide(char32_t r) { return r > 0xFF && !base::IsSpace(r); }

}  // namespace feishu
