#include "plugins/feishu/voice/speaker.h"

#include "base/strings.h"
#include "plugins/feishu/voice/derive.h"

namespace voice {
namespace {

constexpr RetryBound kSendTries{.Tries = 5};

std::u32string runesOf(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) out += base::DecodeRune(s, i, &w);
  return out;
}

std::string text(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) base::AppendRune(out, c);
  return out;
}

bool sentenceEnd(char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'\n'; }

// sentenceCut is where a piece of at most n runes ends after a sentence: after the last sentence end
// among positions n/2+1 to n-1, or 0 when there is none.
std::size_t sentenceCut(std::u32string_view r, int n) {
  for (int i = n - 1; i > n / 2; --i)
    if (sentenceEnd(r[i])) return i + 1;
  return 0;
}

}  // namespace

std::vector<std::string> split(std::string_view s, int n) {
  std::u32string r = runesOf(base::TrimSpace(s));
  std::vector<std::string> out;
  std::u32string_view rest = r;
  // A length that is not positive would never end a window: the text stays whole.
  while (n > 0 && rest.size() > static_cast<std::size_t>(n)) {
    std::size_t end = sentenceCut(rest, n);
    if (end == 0) end = n;
    out.emplace_back(base::TrimSpace(text(rest.substr(0, end))));
    rest.remove_prefix(end);
  }
  std::string last(base::TrimSpace(text(rest)));
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

std::string cut(std::string_view s, int n) {
  std::u32string r = runesOf(s);
  if (n < 0 || r.size() <= static_cast<std::size_t>(n)) return std::string(s);
  if (std::size_t end = sentenceCut(r, n)) return text(std::u32string_view(r).substr(0, end));
  return text(std::u32string_view(r).substr(0, n)) + "。";
}

double Speaker::Cost(const voice::Script& s) const {
  double sum = 0;
  for (const auto& u : s.Segments) sum += TTS->Cost(u);
  return sum;
}

base::Error Speaker::Segment(const base::Context& ctx, const std::string& openID, const std::string& messageID, int i,
                             const Utterance& u, double& cost) const {
  Audio audio;
  base::Error err = TTS->Synthesize(ctx, u, audio);
  cost = audio.Cost;
  if (err) return err;
  std::string ogg;
  std::int64_t ms = 0;
  if (auto e = Opus ? Opus(ctx, audio.MP3, ogg, ms) : voice::Opus(ctx, audio.MP3, ogg, ms)) return e;
  std::string key = Derive({"audio", messageID, std::to_string(i)});
  return Retry(ctx, kSendTries, [&] { return Feishu->Audio(ctx, openID, ogg, ms, key); });
}

}  // namespace voice
