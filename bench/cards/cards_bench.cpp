// Cutting a reply into cards: ordinary replies and replies whose code block opens with a long fence
// line, each at three sizes. A cut that takes linear time costs about the same per byte at every
// size, and the cards come to about one per 6000 characters; the counter "cards" says how many.
// For the peak memory of one reply, run it alone under /usr/bin/time -v with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <string>

#include "plugins/feishu/reply_cards.h"

namespace {

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Prose in paragraphs, and a code block of short lines.
std::string prose(std::size_t n) { return rep("A line of an ordinary reply, with words.\nAnd more.\n\n", n / 52 + 1); }
std::string code(std::size_t n) { return "```python\n" + rep("print(\"x\")  # a line\n", n / 22 + 1) + "```\n"; }
// A fence line that goes on: quotes, which escape four-fold on the way to Feishu, and "<", seven-fold.
std::string quotes(std::size_t n) { return "```" + std::string(n, '"'); }
std::string angles(std::size_t n) { return "```" + std::string(n, '<'); }
// A block of JSON on the fence line, with its closing fence after it.
std::string data(std::size_t n) { return "Here is the data:\n\n```" + rep(R"({"k":"v"})", n / 9) + "\n```\n"; }

template <std::string (*Make)(std::size_t)>
void BM_Cards(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)));
  std::size_t cards = 0;
  for (auto _ : state) {
    auto out = feishu::Cards(text, feishu::kCardLimit);
    cards = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["cards"] = static_cast<double>(cards);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The three replies of the long fence lines: 7,000 and 8,000 quotes, and 1,500 objects of JSON.
BENCHMARK_TEMPLATE(BM_Cards, quotes)->Arg(7000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cards, data)->Arg(13500)->Unit(benchmark::kMillisecond);
// Each shape at three sizes.
BENCHMARK_TEMPLATE(BM_Cards, prose)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cards, code)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cards, quotes)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cards, angles)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cards, data)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
