#include "plugins/feishu/reply_cards.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "plugins/feishu/spoken_block.h"

namespace feishu {

namespace {

// The block's own text, markup removed.
std::string blockText(std::string_view block) {
  auto toks = parseSpoken(block);
  if (!toks) return untagged(block);
  std::string joined;
  for (const auto& t : *toks)
    if (t.kind == Token::Kind::Words) joined.append(t.words).append(" ");
  return spaced(joined);
}

// Characters are code points, as base::RuneCount counts them; host texts are valid UTF-8 once
// decoded. offsetOf is the byte offset after the first n characters, or after all of them when s
// has fewer; *counted tells how many it passed.
std::size_t offsetOf(std::string_view s, std::size_t n, std::size_t* counted = nullptr) {
  std::size_t i = 0, c = 0;
  for (std::size_t w = 0; i < s.size() && c < n; i += w, ++c) base::DecodeRune(s, i, &w);
  if (counted) *counted = c;
  return i;
}

// A fence line: "^\s*(```|~~~)" with RE2's ASCII \s.
bool fence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' || line[i] == '\r'))
    ++i;
  line.remove_prefix(i);
  return line.starts_with("```") || line.starts_with("~~~");
}

bool asciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// The longest fence and info word a cut code block repeats at the head of each later part.
constexpr std::size_t kFenceRun = 16, kInfoWord = 24;

// fenceOpener is what each later part of a cut code block opens with: the fence of its first line
// and the info word after it (the language), no more. The rest of that line is content; repeated
// with every part, a long first line would make each cut add more than it takes off.
std::string fenceOpener(std::string_view line) {
  line = base::TrimSpace(line);
  std::size_t run = 0;
  while (run < line.size() && line[run] == line[0]) ++run;
  if (run > kFenceRun) return std::string(line.substr(0, 3));
  std::size_t end = run;
  while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
  while (end < line.size() && !asciiBlank(line[end])) ++end;
  return std::string(line.substr(0, end - run <= kInfoWord ? end : run));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string markdownCard(std::string_view content) {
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

// blocksOf groups lines into blocks at lines that are blank outside a code fence; those lines go.
std::vector<std::string> blocksOf(std::string_view text) {
  std::vector<std::string> blocks;
  std::vector<std::string> block;
  bool inFence = false;
  for (std::string_view line : base::Split(text, '\n')) {
    if (fence(line)) inFence = !inFence;
    if (!inFence && base::TrimSpace(line).empty()) {
      if (!block.empty()) blocks.push_back(join(block, "\n"));
      block.clear();
      continue;
    }
    block.emplace_back(line);
  }
  if (!block.empty()) blocks.push_back(join(block, "\n"));
  return blocks;
}

// pack splits each block with lines at m and packs the parts into texts of at most n characters.
std::vector<std::string> pack(const std::vector<std::string>& blocks, std::size_t n, std::size_t m) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t size = 0;
  for (const auto& b : blocks) {
    for (auto& part : lines(b, m)) {
      std::size_t pn = base::RuneCount(part);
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

// A card text on its way through Cards; a spent one could not be brought within the body limit by
// cutting, so it is not cut again.
struct CardText {
  std::string text;
  bool spent = false;
};

bool fitsBody(std::string_view openID, std::string_view shown) {
  return createBodySize(openID, markdownCard(shown)) <= kBodyLimit;
}

// splitToFit cuts a piece at half its limit, and the parts that still do not fit at half again,
// until every part fits. Parts are measured with the counter `widest` of the most digits the cards
// may come to. A piece is cut block by block, so that each code block keeps its own fences and the
// text around it none.
void splitToFit(std::string_view piece, std::size_t m, std::string_view openID, std::size_t widest,
                std::vector<CardText>& out) {
  for (auto& part : pack(blocksOf(piece), m, m)) {
    if (fitsBody(openID, numbered(widest, widest, part)))
      out.push_back({std::move(part)});
    else if (m / 2 < kMinSplit || base::RuneCount(part) <= 1)
      out.push_back({std::move(part), true});
    else
      splitToFit(part, m / 2, openID, widest, out);
  }
}

// widestOf is the counter number of at least three digits, all nines, with as many digits as k.
std::size_t widestOf(std::size_t k) {
  std::size_t w = 999;
  while (w < k) w = w * 10 + 9;
  return w;
}

}  // namespace

std::string cardOf(std::string_view text) {
  Split s = splitSpoken(text);
  if (!s.Found || !base::TrimSpace(s.Card).empty()) return std::move(s.Card);
  return blockText(s.Block);
}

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
  if (base::RuneCount(block) <= m) return {std::string(block)};
  auto ls = base::Split(block, '\n');
  std::string opener = fence(ls.front()) ? fenceOpener(ls.front()) : "";
  // Room for the opener and the closing fence each part of a code block gains.
  const std::size_t room = std::max<std::size_t>(20, opener.size() + 5);
  const std::size_t h = m > room ? m - room : 1;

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
      // Counting only up to h keeps a long line's cuts linear in its length.
      std::size_t n = 0, at = offsetOf(line, h, &n);
      if (at == line.size()) {
        if (!cur.empty() && size + n + 1 > h) close();
        cur.push_back(line);
        size += n + 1;
        break;
      }
      if (!cur.empty()) close();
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
  return pack(blocksOf(base::TrimSpace(t)), n, n > 8 ? n - 8 : 1);
}

std::vector<std::string> Cards(std::string_view markdown, std::size_t n, std::string_view openID) {
  std::string receiver = openID.empty() ? "ou_" + std::string(32, '0') : std::string(openID);
  std::vector<CardText> texts;
  for (auto& t : pieces(markdown, n)) texts.push_back({std::move(t)});
  auto shown = [&](std::size_t i) {
    return texts.size() > 1 ? numbered(i + 1, texts.size(), texts[i].text) : texts[i].text;
  };
  // Escaped twice on the way (card JSON inside the request's JSON), a text of n characters can pass
  // Feishu's body limit; such a piece alone is cut again, so every reply that fits keeps its cards.
  // The cut parts are measured with a counter as wide as the count so far; the next round measures
  // every piece again with the counter it came to, and the cutting ends with a round that cuts
  // nothing. A spent part is never cut again, so no round repeats a cut that gained nothing.
  for (;;) {
    const std::size_t widest = widestOf(texts.size());
    std::vector<CardText> next;
    bool cut = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].spent || fitsBody(receiver, shown(i))) {
        next.push_back(std::move(texts[i]));
        continue;
      }
      std::size_t before = next.size();
      splitToFit(texts[i].text, std::max(n / 2, kMinSplit), receiver, widest, next);
      cut = cut || next.size() - before > 1;
    }
    texts = std::move(next);
    if (!cut) break;
  }
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(markdownCard(shown(i)));
  return out;
}

}  // namespace feishu
