/*
 * Turns a Markdown reply into Chinese text fit for reading aloud. clean splits the text into lines
 * and takes them from the top as code fence, table, list, rule or plain line, tested in that
 * order. Cells, items and plain lines go through inline_, whose replacements depend on the order
 * they run in, while fenced code is only counted. table, list and sentence then build the wording,
 * and the pieces are joined by line feeds. Clean and Prepare differ only in whether tables come
 * out as sentences or as rows.
 */
#include "plugins/feishu/voice/internal/clean.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <utility>

#include "base/strings.h"

namespace voice {

namespace {

using Groups = std::vector<re2::StringPiece>;

// The patterns, compiled on first use: nothing of the voice side is built before a reply is spoken.
struct Patterns {
  RE2 fence{R"(^\s*(```|~~~))"};
  RE2 separator{R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)"};
  // The blank after the marker is required, so "1.5 倍" is not an item; a number may have three
  // digits at most.
  RE2 item{R"(^\s*([-*+]|\d{1,3}[.)、])\s+)"};
  RE2 rule{R"(^\s*([-*_]\s*){3,}$)"};
  RE2 heading{R"(^\s{0,3}#{1,6}\s+)"};
  RE2 quote{R"(^\s*(>\s?)+)"};

  RE2 image{R"(!\[[^\]]*\]\([^)]*\))"};
  RE2 link{R"(\[([^\]]+)\]\([^)]*\))"};
  // The address runs over printable ASCII only, so it ends at a blank or at the first Chinese
  // character or full-width mark.
  RE2 web{R"(https?://[!-~]+)"};
  RE2 feishuDoc{R"((?:feishu\.cn|larksuite\.com|larkoffice\.com)/(?:docx|docs|wiki|sheets|base|file|drive|minutes))"};
  RE2 inlineCode{"`([^`\n]+)`"};
  // RE2's \b knows ASCII word characters only, so an id written directly after a Chinese character
  // is still found, as in "会话se_abcdefgh12结束".
  RE2 id{R"(\b(se|ms|tu|dm|rt|mm|ij|sj|pr|op|ac|dev|ou|oc|om|toolu)_[0-9A-Za-z]{8,}(@\d+)?\b)"};
  RE2 commit{R"(\b[0-9a-f]{7,40}\b)"};
  // RE2 has no lookbehind, so the first form takes the character before the path into the match
  // and the replacement must put it back. The second form, a relative path, needs an extension:
  // "src/main.go" matches, "and/or" does not.
  RE2 path{R"((^|[\s(（:：，,])(~|\.{1,2})?(/[A-Za-z0-9._@+-]+)*/[\p{L}\p{N}._@+-]+/?)"
           R"(|\b[A-Za-z0-9_.-]+(/[A-Za-z0-9_.@-]+)*/[\p{L}\p{N}_.@-]+\.[A-Za-z0-9]{1,6}\b)"};
  RE2 file{R"([\p{L}\p{N}_-]+\.(md|go|py|rs|ts|js|svelte|json|ya?ml|toml|txt|sh|html|css|csv|pdf|docx|xlsx|pptx|png|jpg)\b)"};
  RE2 issue{R"((?i)(?:(PR|issue)\s*)?#(\d{1,6})\b)"};
  RE2 date{R"(\b(20\d\d)-(0[1-9]|1[0-2])-([0-2]\d|3[01])\b)"};
  RE2 times{R"((\d)\s*[*×]\s*(\d))"};
  RE2 emphasis{R"(\*\*|__|~~)"};
  // Matches the placeholders that inline_ writes itself, so a change of their wording there must
  // be made here too.
  RE2 repeated{R"((某个(?:会话|编号|提交))(?:[、，,和与 ]*某个(?:会话|编号|提交))+)"};
  RE2 blanks{R"([ \t]{2,})"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// replaceAll replaces every match of re in text, left to right and without overlaps, by what put
// appends for it. The search sees the whole text, so "^" and "\b" know what precedes a match.
template <class Put>
std::string replaceAll(const RE2& re, std::string_view text, Put&& put) {
  // One more than the pattern's groups, since m[0] holds the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  Groups m(n);
  std::string out;
  std::size_t pos = 0, last = 0;
  bool matched = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), n)) {
    // The groups are views into text, so pointer differences give byte offsets.
    std::size_t b = m[0].data() - text.data(), e = b + m[0].size();
    // An empty match right after a match is not one of its own.
    if (e > b || !matched || b != last) {
      out.append(text.substr(last, b - last));
      put(out, m);
      last = e;
      matched = true;
    }
    if (e > b) {
      pos = e;
    } else {
      // After an empty match the search must move on by itself or it would find the same place for
      // ever. It steps over a whole character, so that it never resumes inside a UTF-8 sequence.
      if (e >= text.size()) break;
      std::size_t w;
      base::DecodeRune(text, e, &w);
      pos = e + w;
    }
  }
  if (!matched) return std::string(text);
  out.append(text.substr(last));
  return out;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// trimRightOf removes every trailing character that is one of the characters of set.
std::string trimRightOf(std::string s, std::string_view set) {
  // Steps back over continuation bytes to the start of the last character, then looks that
  // character up in set as a substring. "b；" is 4 bytes: start goes from 3 to 1, "；" is found, and
  // "b" remains.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (set.find(std::string_view(s).substr(start)) == std::string_view::npos) break;
    s.resize(start);
  }
  return s;
}

// The symbols read as words or dropped, in one scan; where two match at one place the first wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSymbols{{
    {"℃", "摄氏度"},
    {"→", "到"},
    {"->", "到"},
    {"–", "到"},
    {"=>", "到"},
    {"←", ""},
    {"——", "，"},
    {"—", "，"},
    {"`", ""},
    {"|", "，"},
    {"#", ""},
    {"*", ""},
}};

// "——" stands before "—" in the table so that a double dash gives one comma, not two. A new symbol
// needs its first byte in kFirst as well, or it is copied without being looked up.
std::string symbols(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The first bytes of the symbols; any other byte is copied at once.
  static constexpr std::string_view kFirst = "\xE2-=`|#*";
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    if (kFirst.find(s[i]) == std::string_view::npos) {
      out += s[i++];
      continue;
    }
    for (const auto& [from, to] : kSymbols) {
      if (s.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        hit = true;
        break;
      }
    }
    // A lone "-" or another character starting with the same byte, such as "…", lands here; its
    // remaining bytes are copied by the next rounds.
    if (!hit) out += s[i++];
  }
  return out;
}

// dropSymbols removes other and modifier symbols (emoji among them), the emoji variation selector
// and the zero-width joiner. An invalid byte reads as U+FFFD, an other symbol, and goes too.
std::string dropSymbols(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = base::DecodeRune(s, i, &w);
    if (r == 0xFE0F || r == 0x200D) continue;
    auto t = u_charType(static_cast<UChar32>(r));
    if (t == U_OTHER_SYMBOL || t == U_MODIFIER_SYMBOL) continue;
    out.append(s.substr(i, w));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The number a run of digits spells, leading zeros dropped ("03" is 3).
std::string number(std::string_view digits) {
  // The callers pass the two-digit month and day matched by the date pattern, so the value always
  // fits.
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return std::to_string(v);
}

}  // namespace

std::string Clean(std::string_view text) { return clean(text, false); }
std::string Prepare(std::string_view text) { return clean(text, true); }

std::string clean(std::string_view input, bool keepRows) {
  const Patterns& p = patterns();
  std::string text = base::FixUTF8(input);
  // Every CR LF pair becomes LF, in one pass.
  std::size_t kept = 0;
  // Compacts in place: kept never runs ahead of i, so no byte is overwritten before it is read. A
  // CR without an LF after it stays.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') text[kept++] = text[i];
  text.resize(kept);
  auto lines = base::Split(text, '\n');
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    if (RE2::PartialMatch(line, p.fence)) {
      std::size_t end = i + 1;
      while (end < lines.size() && !RE2::PartialMatch(lines[end], p.fence)) ++end;
      // Without a closing fence end is lines.size(): with 4 lines and the fence at index 1, 4 - 1
      // - 1 = 2 lines are announced, and i = 5 ends the outer loop.
      out.push_back(fmt::format("这里有一段代码，共 {} 行。", end - i - 1));
      i = end + 1;
      continue;
    }
    if (base::TrimSpace(line).starts_with('|')) {
      std::vector<std::vector<std::string>> rows;
      // Separator lines are left out wherever they stand, so the first remaining row serves as the
      // header.
      for (; i < lines.size() && base::TrimSpace(lines[i]).starts_with('|'); ++i)
        if (!RE2::PartialMatch(lines[i], p.separator)) rows.push_back(cells(lines[i]));
      if (keepRows) {
        for (const auto& row : rows) out.push_back("| " + join(row, " | ") + " |");
      } else {
        out.push_back(table(rows));
      }
      continue;
    }
    if (RE2::PartialMatch(line, p.item)) {
      std::vector<std::string> items;
      // Leading blanks belong to the item pattern, so nested items join the same flat list. The
      // first line that is no item, a blank one included, ends it.
      for (; i < lines.size(); ++i) {
        re2::StringPiece rest(lines[i]);
        if (!RE2::Consume(&rest, p.item)) break;
        items.push_back(inline_(sv(rest)));
      }
      out.push_back(list(items));
      continue;
    }
    // Advancing before the rule test keeps the continue below from meeting the same line again.
    ++i;
    if (RE2::PartialMatch(line, p.rule)) continue;
    re2::StringPiece rest(line);
    // Consume leaves rest untouched when the pattern does not match, so its result is not needed.
    // In "> # x" the "#" outlives both calls and is dropped by symbols.
    RE2::Consume(&rest, p.heading);
    RE2::Consume(&rest, p.quote);
    std::string said = inline_(sv(rest));
    if (!said.empty()) out.push_back(sentence(std::move(said)));
  }
  return join(out, "\n");
}

std::string inline_(std::string_view input) {
  const Patterns& p = patterns();
  std::string s = base::ValidUTF8(input) ? std::string(input) : base::FixUTF8(input);
  // Images go before links, because the link pattern would match inside one and leave its "!"
  // behind.
  s = replaceAll(p.image, s, [](std::string&, const Groups&) {});
  s = replaceAll(p.link, s, [](std::string& o, const Groups& m) { o.append(sv(m[1])); });
  s = replaceAll(p.web, s, [&](std::string& o, const Groups& m) {
    o.append(RE2::PartialMatch(m[0], p.feishuDoc) ? "附了一个飞书文档" : "附了一个链接");
  });
  // Comes before ids and paths so that code judges the whole span. What it returns unchanged still
  // meets the later rules: `report.pdf` ends as "report点 pdf".
  s = replaceAll(p.inlineCode, s, [](std::string& o, const Groups& m) { o.append(code(sv(m[1]))); });
  s = replaceAll(p.id, s, [](std::string& o, const Groups& m) {
    o.append(sv(m[0]).starts_with("se_") ? "某个会话" : "某个编号");
  });
  // Requires both a digit and a letter, so the plain number "1234567" and the word "deadbeef" stay
  // as written.
  s = replaceAll(p.commit, s, [](std::string& o, const Groups& m) {
    std::string_view h = sv(m[0]);
    bool digit = h.find_first_of("0123456789") != std::string_view::npos;
    bool letter = h.find_first_of("abcdef") != std::string_view::npos;
    o.append(digit && letter ? std::string_view("某个提交") : h);
  });
  s = replaceAll(p.path, s, [](std::string& o, const Groups& m) {
    std::string_view all = sv(m[0]);
    // Puts back the character the pattern took before the path: "见：./build/" becomes "见：build".
    for (std::string_view lead : {" ", "\t", "(", "（", ":", "：", "，", ","}) {
      if (all.starts_with(lead)) {
        o.append(lead).append(fileName(all.substr(lead.size())));
        return;
      }
    }
    o.append(fileName(all));
  });
  // Runs after the paths; earlier it would change only the last part of "src/main.go" and leave
  // "src/" standing.
  s = replaceAll(p.file, s, [](std::string& o, const Groups& m) { o.append(fileName(sv(m[0]))); });
  s = replaceAll(p.issue, s, [](std::string& o, const Groups& m) {
    if (!m[1].empty()) {
      o.append(sv(m[1])).append(" ").append(spell(sv(m[2])));
    } else {
      o.append(spell(sv(m[2]))).append("号");
    }
  });
  s = replaceAll(p.date, s, [](std::string& o, const Groups& m) {
    o.append(fmt::format("{} 年 {} 月 {} 日", sv(m[1]), number(sv(m[2])), number(sv(m[3]))));
  });
  // Has to run before symbols, which drops every remaining "*".
  s = replaceAll(p.times, s, [](std::string& o, const Groups& m) { o.append(sv(m[1])).append("乘").append(sv(m[2])); });
  s = replaceAll(p.emphasis, s, [](std::string&, const Groups&) {});
  // Must precede dropSymbols: "℃" is itself an other symbol and would vanish instead of being read
  // as "摄氏度".
  s = symbols(s);
  s = dropSymbols(s);
  s = replaceAll(p.repeated, s, [](std::string& o, const Groups& m) { o.append(sv(m[1])); });
  // Comes late because the removals above leave blanks side by side, as an image between two words
  // does.
  s = replaceAll(p.blanks, s, [](std::string& o, const Groups&) { o.append(" "); });
  return std::string(base::TrimSpace(s));
}

std::vector<std::string> cells(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  while (s.starts_with('|')) s.remove_prefix(1);
  while (s.ends_with('|')) s.remove_suffix(1);
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t bar = s.find('|', start);
    // An empty cell is kept as an empty string, so later cells stay under their own header.
    out.push_back(inline_(s.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return "";
  const auto& head = rows[0];
  std::size_t n = rows.size() - 1;
  // One to four body rows are read out; with none or more than four, only the row count and the
  // column names are said.
  if (n == 0 || n > 4) return fmt::format("附了一张 {} 行的表，列是{}。", n, join(head, "、"));
  std::string out;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (!row.empty()) out.append(row[0]);
    for (std::size_t c = 1; c < row.size(); ++c) {
      // An empty cell is passed over with its column name, so that no "是" is left without a value.
      if (row[c].empty()) continue;
      out.append("，").append(c < head.size() ? head[c] : "").append("是").append(row[c]);
    }
    out.append("。");
  }
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::size_t n = items.size();
  // Six items are read in full, but of seven only five, so the closing remark never speaks of
  // fewer than two.
  std::size_t shown = n <= 6 ? n : 5;
  std::vector<std::string> said;
  // Closing marks are trimmed from the items, since "；" or "。" follows them here.
  for (std::size_t i = 0; i < shown; ++i)
    said.push_back("第" + ordinal(static_cast<int>(i + 1)) + "，" + trimRightOf(items[i], "。；;，,"));
  std::string out = join(said, "；") + "。";
  if (n > 6) out.append(fmt::format("还有 {} 项。", n - 5));
  return out;
}

std::string ordinal(int n) {
  static constexpr std::array<std::string_view, 10> kNumerals{"一", "二", "三", "四", "五",
                                                              "六", "七", "八", "九", "十"};
  if (n >= 1 && n <= 10) return std::string(kNumerals[n - 1]);
  return std::to_string(n);
}

std::string code(std::string_view s) {
  bool blank = s.find(' ') != std::string_view::npos;
  // The order decides: a blank makes even text with a slash a command, so only a slash without
  // blanks is read as a file name.
  if (s.find('/') != std::string_view::npos && !blank) return fileName(s);
  if (blank) return "一个命令";
  if (base::RuneCount(s) > 20 || s.find_first_of("_=(){}<>$\\") != std::string_view::npos ||
      RE2::PartialMatch(s, patterns().id))
    return "一个标识";
  return std::string(s);
}

std::string fileName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return ".";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A leading or trailing dot marks no extension: ".bashrc" and "name." stay whole, while
  // "x.tar.gz" splits at its last dot.
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return std::string(name);
  return std::string(name.substr(0, dot)) + "点 " + std::string(name.substr(dot + 1));
}

// Reads digit by digit, not as a quantity: "4207" gives "四二零七".
std::string spell(std::string_view digits) {
  static constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四",
                                                            "五", "六", "七", "八", "九"};
  std::string out;
  for (char c : digits)
    if (c >= '0' && c <= '9') out.append(kDigits[c - '0']);
  return out;
}

std::string sentence(std::string s) {
  static constexpr std::array<std::string_view, 13> kEnds{"。", "！", "？", "；", "：", "，", ".",
                                                          "!",  "?",  ";",  ":",  ",",  "…"};
  // A closing comma or colon counts as an ending too, so "注意：" gets no full stop.
  for (auto e : kEnds)
    if (s.ends_with(e)) return s;
  return s + "。";
}

}  // namespace voice
