// Speaker::Script: cleaning, the optional rewrite with its summary, and the segments.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "base/log.h"
#include "base/strings.h"
#include "plugins/feishu/voice/clean.h"
#include "plugins/feishu/voice/speaker.h"

namespace voice {
namespace {

// Has to match the closing sentence that rule 7 of the rewriting prompt asks for, or the check
// before the cut would not find it.
constexpr std::string_view kSummaryEnd = "细节看文字。";

std::int64_t runes(std::string_view s) { return static_cast<std::int64_t>(base::RuneCount(s)); }

}  // namespace

voice::Script Speaker::Script(const base::Context& ctx, std::string_view reply) const {
  voice::Script out;
  std::string text = Clean(reply);
  std::int64_t n = runes(text);
  // With the defaults 800 runes are read whole and 801 become a summary of 300.
  int summary = n > Full ? Summary : 0;
  // A reply with nothing to say is not sent out to be rewritten: there is nothing to pay for.
  if (Rewriter && n > 0) {
    auto start = ctx.clock().Monotonic();
    std::string rewritten;
    double cost = 0;
    base::Error err = Rewriter->Rewrite(ctx, Prepare(reply), summary, rewritten, cost);
    // Taken before err is looked at, since a blank or too short rewrite may have been charged.
    out.Cost = cost;
    // A summary of 300 needs at least 100 runes; a reply of 100 runes read whole needs 20.
    std::int64_t least = summary > 0 ? summary / 3 : n / 5;
    if (!err && runes(rewritten) < least) err = base::Error::New("rewrite too short");
    if (err) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - start).count();
      (Log ? *Log : base::Logger::Discard())
          .Warn("rewrite failed, using rules", {{"error", base::said(err)}, {"ms", ms}});
    } else {
      text = Clean(rewritten);
      out.Rewritten = true;
    }
  }
  // A rewritten summary may run to one and a half times its length: 450 runes stay for 300, 451
  // are cut.
  if (summary > 0 && (!out.Rewritten || runes(text) > std::int64_t{summary} * 3 / 2)) {
    // Taken off first so that the ending does not appear twice.
    if (text.ends_with(kSummaryEnd)) text.resize(text.size() - kSummaryEnd.size());
    text = cut(text, summary);
    text += kSummaryEnd;
  }
  std::vector<std::string> segments = split(text, SegmentChars);
  if (segments.size() > 1) segments[0] = fmt::format("秘书回复，共 {} 段。", segments.size()) + segments[0];
  for (auto& s : segments) {
    Utterance u;
    u.Text = std::move(s);
    out.Segments.push_back(std::move(u));
  }
  return out;
}

}  // namespace voice
