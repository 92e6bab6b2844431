#pragma once
// The voice side's worker for one reply: Script turns a reply's Markdown into spoken segments
// (cleaned, optionally rewritten and summarised), and Segment synthesises one of them, converts it
// to Ogg/Opus and sends it as an audio message, waiting as often as Feishu asks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "plugins/feishu/voice/opus.h"
#include "plugins/feishu/voice/rewriter.h"
#include "plugins/feishu/voice/sender.h"
#include "plugins/feishu/voice/tts.h"

namespace voice {

// Script is what to speak for a reply.
struct Script {
  std::vector<Utterance> Segments;  // read in order
  double Cost = 0;                  // yuan already spent on rewriting
  bool Rewritten = false;           // the text came from the rewriting service
};

// Speaker is configured once and holds no mutable state.
class Speaker {
 public:
  std::optional<voice::Rewriter> Rewriter;  // absent: the cleaning rules alone
  std::shared_ptr<const Synthesizer> TTS;
  std::shared_ptr<Sender> Feishu;
  const base::Logger* Log = nullptr;  // absent: nothing is logged
  int Full = 800;          // runes; a longer cleaned reply is summarised
  int Summary = 300;       // runes of a summary
  int SegmentChars = 500;  // runes of the longest segment; must be positive
  OpusFunc Opus;           // absent: the ffmpeg converter

  // Script never fails: a rewrite that fails falls back to the cleaning rules.
  voice::Script Script(const base::Context& ctx, std::string_view text) const;

  // Segment sends segment i of the reply messageID to openID. cost is what synthesis charged, set
  // on every path, so money spent on audio that never arrived still counts.
  base::Error Segment(const base::Context& ctx, const std::string& openID, const std::string& messageID, int i,
                      const Utterance& u, double& cost) const;

  // Cost is the synthesizer's price of every segment of s.
  double Cost(const voice::Script& s) const;
};

// split cuts text into segments of at most n runes, after a sentence end in the second half of
// each window when there is one.
std::vector<std::string> split(std::string_view text, int n);
// cut shortens text to about n runes, after a sentence end when one lies in the second half.
std::string cut(std::string_view text, int n);

}  // namespace voice
