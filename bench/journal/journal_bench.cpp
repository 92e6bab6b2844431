// Reading the inbox journal: sound records, noise, and the damage that costs a reader most, a run of
// headers each claiming to end on the file's last line feed. Each in bytes a second at three sizes:
// a reader that takes linear time reads every size at about the same rate.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>

#include "plugins/feishu/journal.h"

namespace {

std::string sound(std::size_t size) {
  std::string out;
  for (std::uint64_t id = 1; out.size() < size; ++id)
    out += feishu::journalRecord('+', id, fmt::format("m:om_{}", id), std::string(400, 'p'));
  return out;
}

std::string noise(std::size_t size) {
  std::mt19937_64 gen(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string claims(std::size_t size) {
  const std::size_t header = 29, n = size / header;
  std::string out;
  out.reserve(n * header + 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t body = (i + 1) * header;
    out += fmt::format("+ {:06} 0 {:08} 00000000\n", i % 1000000, n * header - body);
  }
  out += '\n';  // the last line feed, where every header claims to end
  return out;
}

template <std::string (*Make)(std::size_t)>
void BM_Read(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(feishu::readJournal(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_TEMPLATE(BM_Read, sound)->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, noise)->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, claims)->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
