/*
 * Splits an utterance by language and has each part read in that language's voice. byKey runs the
 * chain: speakBody unwraps SSML, tokenize cuts the text into views, languages marks the tokens
 * whose script decides, fill hands a language to the rest, and spans groups neighbours that share
 * a voice. Multilingual::Synthesize sends the resulting pieces one after another to the wrapped
 * synthesiser and joins the MP3, adding up what the attempts cost. The order matters, since
 * english and fill read an empty lang as undecided and spans needs one on every token.
 */
#include "plugins/feishu/voice/languages.h"

#include <expat.h>
#include <unicode/uscript.h>

#include <array>
#include <climits>
#include <deque>
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "plugins/feishu/voice/mp3.h"

namespace voice {

namespace {

// The account setting that names each language's voice.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLanguageSettings{{
    {"en", "voice.voice_en"},
    {"ja", "voice.voice_ja"},
    {"ko", "voice.voice_ko"},
}};

// An utterance is read in separate pieces only up to this many; more is read whole.
constexpr std::size_t kMaxPieces = 8;

constexpr std::string_view kZh = "zh", kJa = "ja", kEn = "en", kKo = "ko";

// A character reference is judged by its spelling, so &#32; is not blank; neither is an empty
// token.
bool blank(const token& t) {
  if (t.s.empty() || t.cls == kMarkup) return false;
  for (std::size_t i = 0, w = 0; i < t.s.size(); i += w)
    if (!base::IsSpace(base::DecodeRune(t.s, i, &w))) return false;
  return true;
}

bool blankOrMarkup(const token& t) { return t.cls == kMarkup || blank(t); }

bool sentenceEnd(const token& t) {
  // A token must equal a mark as a whole. The ASCII full stop is left out, so 3.5 or a file name
  // does not cut a sentence.
  static constexpr std::array<std::string_view, 7> kEnds{"。", "！", "？", "!", "?", "\n", "．"};
  if (t.shut == "s") return true;
  for (auto e : kEnds)
    if (t.s == e) return true;
  return false;
}

// soft tokens may lie between the runs of one Japanese passage.
bool soft(const token& t) {
  // The fullwidth comma is not among these, so a Han run before it stays Chinese unless Japanese
  // stands on both sides.
  static constexpr std::array<std::string_view, 6> kSoft{"、", "・", "「", "」", "『", "』"};
  if (blankOrMarkup(t)) return true;
  for (auto e : kSoft)
    if (t.s == e) return true;
  return false;
}

// Marks Hangul in runs that single spaces may interrupt, given at least two syllables; a lone one
// stays unmarked and fill gives it the language before it. In "가 나 字" the scan stops at 字 with
// count 2 and last on 나, so both syllables become Korean while the spaces are left to fill. A tag
// or a line break ends the run.
void korean(std::vector<token>& t) {
  for (std::size_t i = 0; i < t.size();) {
    if (t[i].cls != kHangul) {
      ++i;
      continue;
    }
    std::size_t last = i, count = 0;
    for (std::size_t j = i; j < t.size() && (t[j].cls == kHangul || t[j].s == " "); ++j)
      if (t[j].cls == kHangul) {
        last = j;
        ++count;
      }
    if (count >= 2)
      for (std::size_t j = i; j <= last; ++j)
        if (t[j].cls == kHangul && t[j].lang.empty()) t[j].lang = kKo;
    i = last + 1;
  }
}

// Adjacent Han and kana tokens [from, to). While runs are collected ja means that the run holds a
// kana; later it is the decision for the whole run.
struct run {
  std::size_t from, to;
  bool ja;
};

// chineseOrJapanese marks the Han and kana of one sentence, tokens [from, to).
void chineseOrJapanese(std::vector<token>& t, std::size_t from, std::size_t to) {
  std::size_t kana = 0;
  std::vector<run> runs;
  for (std::size_t i = from; i < to;) {
    if (t[i].cls != kHan && t[i].cls != kKana) {
      ++i;
      continue;
    }
    run r{i, i, false};
    for (; r.to < to && (t[r.to].cls == kHan || t[r.to].cls == kKana); ++r.to)
      if (t[r.to].cls == kKana) {
        ++kana;
        r.ja = true;
      }
    runs.push_back(r);
    i = r.to;
  }
  // A single kana in a sentence proves nothing: 这是ア。 has kana 1 and stays Chinese throughout.
  for (auto& r : runs) r.ja = r.ja && kana >= 2;
  if (kana >= 2) {
    auto softBetween = [&](const run& a, const run& b) {
      for (std::size_t i = a.to; i < b.from; ++i)
        if (!soft(t[i])) return false;
      return true;
    };
    // A run that turns Japanese can turn its neighbours, also one already passed in this round, so
    // the rounds repeat until nothing changes. Runs only ever go from false to true, which ends
    // the loop.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t k = 0; k < runs.size(); ++k) {
        if (runs[k].ja) continue;
        bool before = k > 0 && runs[k - 1].ja, after = k + 1 < runs.size() && runs[k + 1].ja;
        // Between two Japanese runs anything may stand; with one such neighbour the gap must be
        // soft. In 东京、とても好き the run 东京 has no kana but is joined across "、".
        if ((before && after) || (before && softBetween(runs[k - 1], runs[k])) ||
            (after && softBetween(runs[k], runs[k + 1]))) {
          runs[k].ja = true;
          changed = true;
        }
      }
    }
  }
  for (const auto& r : runs)
    for (std::size_t i = r.from; i < r.to; ++i)
      if (t[i].lang.empty()) t[i].lang = r.ja ? kJa : kZh;
}

// english marks the Latin letters of a long stretch without a language in which they are the most.
void english(std::vector<token>& t) {
  for (std::size_t i = 0; i < t.size();) {
    if (!t[i].lang.empty()) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && t[end].lang.empty()) ++end;
    // The stretch is narrowed to run from its first Latin letter to its last token that is not
    // blank, so a "。" left over from the sentence before does not count against it.
    std::size_t first = end, last = end;
    for (std::size_t k = i; k < end; ++k) {
      if (first == end && t[k].cls == kLatin) first = k;
      if (!blank(t[k])) last = k;
    }
    if (first != end) {
      std::size_t e = 0, f = 0, j = 0;
      for (std::size_t k = first; k <= last; ++k) {
        e += t[k].cls != kMarkup;
        f += t[k].cls == kLatin;
        j += !blank(t[k]);
      }
      // This asks for more than 20 characters, blanks included, with Latin letters above half of
      // the tokens that are not blank. "GitHub Actions" has 14 and stays with the Chinese around
      // it. "a1 b2 c3 d4 e5 f6 g7 h8" has 23, but with 8 letters among 16 the test is 16 < 16 and
      // fails. Tags are left out of e yet counted in j.
      if (e > 20 && j < 2 * f)
        for (std::size_t k = first; k <= last; ++k)
          if (t[k].cls == kLatin) t[k].lang = kEn;
    }
    i = end;
  }
}

// fill gives every token a language: the one before it of its own, an opening tag the one of the
// text it opens, and what is left the first language found.
void fill(std::vector<token>& t) {
  // last follows own marks alone. An opening tag is skipped here and keeps an empty lang for the
  // backward pass.
  std::string_view last;
  for (auto& k : t) {
    k.own = k.lang;
    if (k.lang.empty() && k.open.empty()) k.lang = last;
    if (!k.own.empty()) last = k.own;
  }
  std::string_view next;
  // Going backwards, next is the language of the nearest text after the tag. With no text behind
  // it the tag stays empty and takes the first language below.
  for (std::size_t i = t.size(); i-- > 0;) {
    if (t[i].cls != kMarkup)
      next = t[i].lang;
    else if (!t[i].open.empty())
      t[i].lang = next;
  }
  // Text without a single mark, such as digits alone, is treated as Chinese.
  std::string_view first = kZh;
  for (const auto& k : t)
    if (!k.lang.empty()) {
      first = k.lang;
      break;
    }
  for (auto& k : t)
    if (k.lang.empty()) k.lang = first;
}

// Tokens [from, to) in one voice. lang is that of the token which began the span, though others
// with the same voice may have joined it.
struct span {
  std::size_t from, to;
  std::string_view lang;
  bool blank;  // only markup and blanks
};

std::vector<span> spans(const std::vector<token>& t, const std::function<std::string(const Lang&)>& voiceOf) {
  // Few languages, many tokens: each language's voice is asked for once.
  std::deque<std::pair<std::string_view, std::string>> known;  // keeps its entries in place
  auto voice = [&](std::string_view l) -> const std::string& {
    for (const auto& [k, v] : known)
      if (k == l) return v;
    return known.emplace_back(l, voiceOf(Lang(l))).second;
  };
  std::vector<span> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string& v = voice(t[i].lang);
    bool b = blankOrMarkup(t[i]);
    // Voices are compared, not languages, so a language without a voice of its own flows into text
    // read by the main voice.
    if (!out.empty() && voice(out.back().lang) == v) {
      out.back().to = i + 1;
      out.back().blank = out.back().blank && b;
      continue;
    }
    // In 我们开会。<s></s> before English, the opening tag takes English and starts a blank span, then
    // the closing tag is Chinese again. The blank span is dissolved back into the Chinese one, so
    // neighbouring spans keep different voices.
    if (!out.empty() && out.back().blank) {
      // A blank span never stands alone: it goes to the next token's span.
      if (out.size() >= 2 && voice(out[out.size() - 2].lang) == v) {
        out.pop_back();
        out.back().to = i + 1;
        out.back().blank = out.back().blank && b;
      } else {
        out.back() = span{out.back().from, i + 1, t[i].lang, b};
      }
      continue;
    }
    out.push_back(span{i, i + 1, t[i].lang, b});
  }
  // A trailing blank span has no next token to join, so it goes to the span before. Text that is
  // blank throughout remains as one span.
  if (out.size() >= 2 && out.back().blank) {
    out[out.size() - 2].to = out.back().to;
    out.pop_back();
  }
  return out;
}

}  // namespace

// The reference points into this object and must not outlive it. An entry with an empty name
// counts as not set.
const std::string& Voices::For(const Lang& lang) const {
  auto it = ByLang.find(lang);
  return it != ByLang.end() && !it->second.empty() ? it->second : Main;
}

// A mixed piece, or one whose language has no entry, keeps the caller's own hint.
Utterance Voices::utterance(const piece& p, const Utterance& u) const {
  bool own = ByLang.contains(p.lang) && !p.mixed;
  return Utterance{p.text, u.SSML, For(p.lang), own ? p.lang : u.Lang};
}

Voices LanguageVoices(std::string main, const std::function<std::string(std::string_view key)>& setting) {
  Voices v{std::move(main), {}};
  for (const auto& [lang, key] : kLanguageSettings) {
    // The name is copied within this expression, while the temporary string that setting returned
    // and the trimmed view looks into still exists.
    std::string name(base::TrimSpace(setting(key)));
    if (!name.empty()) v.ByLang.emplace(lang, std::move(name));
  }
  return v;
}

// Digits, blanks, common punctuation and the prolonged sound mark ー belong to no single script and
// come out as kOther; fill later gives them a neighbour's language.
unsigned char class_(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(r), &err)) {
    case USCRIPT_HAN: return kHan;
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA: return kKana;
    case USCRIPT_HANGUL: return kHangul;
    case USCRIPT_LATIN: return kLatin;
    default: return kOther;
  }
}

// Each byte of text lands in exactly one token, in order, so joining the tokens gives the text
// back unchanged. Without ssml, "<" and "&" are ordinary characters.
std::vector<token> tokenize(std::string_view text, bool ssml) {
  std::vector<token> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    if (ssml && text[i] == '<') {
      if (std::size_t gt = text.find('>', i + 1); gt != std::string_view::npos) {
        token t{text.substr(i, gt - i + 1), kMarkup, {}, {}, {}, {}};
        std::string_view name = t.s;
        while (!name.empty() && (name.front() == '<' || name.front() == '>' || name.front() == '/')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == '<' || name.back() == '>' || name.back() == '/')) name.remove_suffix(1);
        for (std::size_t w; !name.empty() && base::IsSpace(base::DecodeRune(name, 0, &w));) name.remove_prefix(w);
        // For <s a='1'> this leaves s: the attributes are dropped from the name but stay in t.s.
        name = name.substr(0, name.find_first_of(" \t\n/"));
        if (t.s.starts_with("</"))
          t.shut = name;
        else if (!t.s.ends_with("/>"))
          t.open = name;
        out.push_back(std::move(t));
        i = gt + 1;
        continue;
      }
    }
    if (ssml && text[i] == '&') {
      if (std::size_t semi = text.find(';', i + 1); semi != std::string_view::npos) {
        out.push_back(token{text.substr(i, semi - i + 1), kOther, {}, {}, {}, {}});
        i = semi + 1;
        continue;
      }
    }
    std::size_t w;
    char32_t r = base::DecodeRune(text, i, &w);
    out.push_back(token{text.substr(i, w), class_(r), {}, {}, {}, {}});
    i += w;
  }
  return out;
}

std::optional<std::string_view> speakBody(std::string_view text) {
  constexpr std::string_view kOpen = "<speak>", kClose = "</speak>";
  std::string_view t = base::TrimSpace(text);
  // The length check keeps the subtraction at the end from wrapping, and INT_MAX is the most that
  // XML_Parse can be given as a length.
  if (t.size() < kOpen.size() + kClose.size() || !t.starts_with(kOpen) || !t.ends_with(kClose) || t.size() > INT_MAX)
    return std::nullopt;
  // The prefix and suffix alone would accept <speak>a</speak><speak>b</speak>; the parser rejects
  // it for its second root.
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return std::nullopt;
  bool ok = XML_Parse(p, t.data(), static_cast<int>(t.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok) return std::nullopt;
  return t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
}

// Korean, Chinese and Japanese must be marked before English, because their marks end the
// stretches that english measures.
void languages(std::vector<token>& t) {
  korean(t);
  for (std::size_t from = 0, i = 0; i < t.size(); ++i)
    if (sentenceEnd(t[i]) || i + 1 == t.size()) {
      chineseOrJapanese(t, from, i + 1);
      from = i + 1;
    }
  english(t);
}

std::vector<piece> byKey(std::string_view text, bool ssml, const std::function<std::string(const Lang&)>& voice) {
  std::string_view body = text;
  if (ssml) {
    auto b = speakBody(text);
    // A document that cannot be taken apart stays one piece with its text untouched.
    if (!b) return {piece{"zh", false, std::string(text)}};
    body = *b;
  }
  auto t = tokenize(body, ssml);
  languages(t);
  fill(t);
  std::vector<piece> out;
  // These point into t, which must not grow or move while the pieces are built.
  std::vector<const token*> open;  // the opening tags not yet closed, outermost first
  for (const auto& s : spans(t, voice)) {
    piece p;
    // Inherited languages do not count here, only marks the tokens got themselves. Chinese with a
    // long English passage and no English voice gives two entries, hence a mixed piece.
    std::vector<std::string_view> own;
    for (std::size_t i = s.from; i < s.to; ++i)
      if (!t[i].own.empty() && std::find(own.begin(), own.end(), t[i].own) == own.end()) own.push_back(t[i].own);
    p.lang = own.size() == 1 ? own[0] : s.lang;
    p.mixed = own.size() >= 2;
    // A piece begins by repeating the tags still open from earlier pieces, attributes included, so
    // that prosody around two languages applies to both documents.
    if (ssml) {
      p.text = "<speak>";
      for (const token* o : open) p.text += o->s;
    }
    for (std::size_t i = s.from; i < s.to; ++i) {
      p.text += t[i].s;
      if (!ssml) continue;
      if (!t[i].open.empty())
        open.push_back(&t[i]);
      else if (!t[i].shut.empty() && !open.empty())
        open.pop_back();
    }
    if (ssml) {
      // Tags are closed innermost first. They stay in open, because the next piece has to open
      // them again.
      for (auto it = open.rbegin(); it != open.rend(); ++it) p.text.append("</").append((*it)->open).append(">");
      p.text += "</speak>";
    }
    out.push_back(std::move(p));
  }
  return out;
}

double Multilingual::Cost(const Utterance& u) const { return TTS->Cost(u); }

base::Error Multilingual::Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const {
  const base::Logger& log = Log ? *Log : base::Logger::Discard();
  voice::Voices current;
  if (Voices) current = Voices(ctx);
  // The utterance's voice replaces the main voice but not the voices of the languages.
  current.Main = u.Voice.empty() ? current.Main : u.Voice;
  Utterance whole = u;
  whole.Voice = current.Main;
  if (current.ByLang.empty()) return TTS->Synthesize(ctx, whole, out);

  auto pieces = byKey(u.Text, u.SSML, [&](const Lang& l) { return current.For(l); });
  if (pieces.size() == 1) return TTS->Synthesize(ctx, current.utterance(pieces[0], u), out);
  // Whole text means one call in the main voice with the caller's hint.
  if (pieces.empty() || pieces.size() > kMaxPieces) return TTS->Synthesize(ctx, whole, out);

  int billable = 0;
  double cost = 0;
  std::vector<std::string> parts;
  std::size_t kept = 0;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    Utterance pu = current.utterance(pieces[j], u);
    Audio a;
    base::Error err = TTS->Synthesize(ctx, pu, a);
    billable += a.Billable;
    cost += a.Cost;
    // The retry is pointless if the main voice itself failed or the caller has given up. It also
    // drops the language hint meant for the other voice.
    if (err && pu.Voice != current.Main && !ctx.Done()) {
      log.Warn("a language's voice failed, reading it in the main voice",
               {{"lang", pieces[j].lang}, {"error", base::said(err)}});
      pu.Voice = current.Main;
      pu.Lang = u.Lang;
      err = TTS->Synthesize(ctx, pu, a);
      billable += a.Billable;
      cost += a.Cost;
    }
    // One unreadable piece fails the utterance: the audio of earlier pieces is dropped, but what
    // they cost is still reported.
    if (err) {
      out = Audio{{}, billable, cost};
      return err;
    }
    log.Info("a piece read", {{"piece", j},
                              {"lang", pieces[j].lang},
                              {"voice", pu.Voice},
                              {"chars", base::RuneCount(u.SSML ? Plain(pu.Text) : pu.Text)}});
    // Each piece is bounded by its own text; together they may bring no more than one utterance.
    kept += a.MP3.size();
    // Checking after each piece stops further paid calls as soon as the sum passes the cap.
    if (kept > kAudioCap) {
      out = Audio{{}, billable, cost};
      return base::Error::Format("tts: more than {} bytes of audio for one utterance", kAudioCap);
    }
    parts.push_back(std::move(a.MP3));
  }
  auto joined = JoinMP3(parts);
  if (joined) {
    out = Audio{std::move(*joined), billable, cost};
    return {};
  }
  log.Warn("the pieces do not join, reading it all in the main voice",
           {{"error", base::said(joined.error())}});
  // The audio gathered so far is released before the whole text is read again.
  parts = {};
  base::Error err = TTS->Synthesize(ctx, whole, out);
  // The call above fills out afresh, so the cost of the pieces is added afterwards, on failure as
  // well.
  out.Billable += billable;
  out.Cost += cost;
  return err;
}

}  // namespace voice
