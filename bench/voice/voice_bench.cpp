// Cleaning and segmenting long replies, beside one plain RE2 scan of the same text (what a single
// pattern costs, of the twenty-odd that cleaning runs), and one Opus conversion of a 10 s MP3.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "plugins/feishu/voice/clean.h"
#include "plugins/feishu/voice/languages.h"
#include "plugins/feishu/voice/opus.h"
#include "testing/support/tempdir.h"

namespace {

// A long reply of the secretary: Markdown with the things cleaning rewrites, mostly Chinese with
// English passages, and a Japanese and a Korean sentence.
std::string longReply() {
  std::string block =
      "## 今天的进展\n"
      "我检查了 `plugins/feishu/voice/clean.cpp` 和 docs/guide/intro.md，修好了 PR #128 里的问题。\n"
      "> 会话 se_4f9a2c7d81 的日志在 https://example.feishu.cn/docx/AbCdEf123 里，提交 3f2a9c1e 已推送。\n"
      "The build now passes on every runner, and the flaky network test was fixed by waiting for the "
      "connection instead of sleeping.\n"
      "- 第一步：运行 `make all`，大约 3 × 4 分钟\n"
      "- 第二步：确认 2025-03-07 的发布说明 → 已完成 ✅\n"
      "- 第三步：把 report.pdf 发给 **产品组**\n"
      "| 模块 | 状态 | 负责人 |\n|---|---|---|\n| 语音 | 完成 | 张三 |\n| 卡片 | 进行中 | 李四 |\n"
      "```go\nfunc main() {\n\tfmt.Println(\"hi\")\n}\n```\n"
      "東京の天気はとても良いです。안녕하세요 여러분。最后，请在 issue #42 里回复。\n\n";
  std::string out;
  while (out.size() < (64 << 10)) out += block;
  return out;
}

const std::string& reply() {
  static const std::string r = longReply();
  return r;
}

void BM_Clean(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(voice::Clean(reply()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply().size()));
}
BENCHMARK(BM_Clean);

// Replies of many short lines, with CRLF and with LF ends: the line ends are mended in one pass,
// so the time grows with the lines alike for both (it took seconds for 320,000 CRLF lines when each
// pair was searched for from the start).
void BM_CleanLines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += state.range(1) ? "ok\r\n" : "ok\n";
  for (auto _ : state) benchmark::DoNotOptimize(voice::Clean(text));
}
BENCHMARK(BM_CleanLines)->Args({80000, 1})->Args({320000, 1})->Args({320000, 0})->Unit(benchmark::kMillisecond);

void BM_Segment(benchmark::State& state) {
  // Segmentation runs on cleaned text, as the speaker gives it.
  std::string text = voice::Clean(reply());
  voice::Voices v{"main", {{"en", "e"}, {"ja", "j"}, {"ko", "k"}}};
  auto voiceOf = [&](const voice::Lang& l) { return v.For(l); };
  for (auto _ : state) benchmark::DoNotOptimize(voice::byKey(text, false, voiceOf));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Segment);

void BM_PlainRE2Scan(benchmark::State& state) {
  static const RE2 web(R"(https?://[!-~]+)");
  for (auto _ : state) {
    re2::StringPiece in(reply());
    int n = 0;
    while (RE2::FindAndConsume(&in, web)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply().size()));
}
BENCHMARK(BM_PlainRE2Scan);

std::string tenSecondMP3() {
  testsupport::TempDir dir("voice-bench");
  std::string file = dir.File("in.mp3");
  std::string cmd = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=10 -ac 1 -ar 24000 -f mp3 " + file;
  std::string mp3;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    mp3 = s.str();
  }
  return mp3;
}

void BM_Opus10s(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  static const std::string mp3 = tenSecondMP3();
  if (mp3.empty()) {
    state.SkipWithError("no ffmpeg to make the MP3 with");
    return;
  }
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    std::string ogg;
    std::int64_t ms;
    if (auto err = voice::Opus(ctx, mp3, ogg, ms)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(ogg);
  }
}
BENCHMARK(BM_Opus10s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
