// Decoding and encoding a realistic page of messages and of held requests, beside a plain simdjson
// parse of the same bytes (the limit any decoder into records can approach). After the runs it
// prints the fastest repetitions as the goals read: decoding as times a plain parse, encoding in
// MB/s.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/records.h"

namespace {

// Builds two JSON pages in memory, times decoding, encoding and plain parsing of each, and prints
// the results as ratios and rates. The page builders fill records and encode them, so every
// benchmark of a page starts from the same bytes, built once and cached. The templates hold the
// timing loops, and thin functions with fixed names bind them to a result type and a page. The
// reporter gathers one time per function name while the benchmarks run, and main then looks those
// times up by rebuilding the names, so a renamed benchmark drops out of the summary.
std::string messagesPage() {
  api::ListSessionCopyMessagesResult page;
  page.items.emplace();
  for (int i = 0; i < 200; ++i) {
    api::Message m;
    m.id = "msg_" + std::to_string(100000 + i);
    // Every third message, from the first, is a person's and not final; the others are the agent's
    // and final.
    m.author = i % 3 ? api::MessageAuthor::AGENT : api::MessageAuthor::PERSON;
    m.text = i % 2 ? "好的，我已经检查了这个分支的改动，测试全部通过。接下来我会整理提交说明并推送。"
                   : "Looked at the failing build: the linker misses -lre2 on the bench target. Fixed in "
                     "CMakeLists.txt, rebuilt, and all 214 tests pass now. Want me to open the PR?";
    m.revision = i % 4;
    m.final = i % 3 != 0;
    // Four messages in a row share a turn: 0 to 3 are turn_0, 4 to 7 are turn_1.
    m.turn_id = "turn_" + std::to_string(i / 4);
    m.runtime_id = "rt_7f3a9c";
    m.created_at = "2026-12-16T09:50:18.123456Z";
    m.updated_at = "2026-12-16T09:51:02.654321Z";
    m.seq = 1000 + i;
    // The optional parts fall on different strides, so their presence varies: 40 of the 200
    // messages carry memory, 29 a quote and session reference, and 6 (the multiples of 35) both.
    if (i % 5 == 0) {
      m.memory = api::MessageMemory{};
      m.memory->chosen = std::vector<std::string>{"mem_a", "mem_b"};
      m.memory->recalled = std::vector<std::string>{"mem_c"};
      m.memory->injection_id = "inj_" + std::to_string(i);
    }
    if (i % 7 == 0) {
      m.quote = api::QuoteOf{};
      m.quote->id = "msg_99";
      m.quote->excerpt = "上一条消息的摘录 excerpt";
      m.session_refs = std::vector<api::SessionRef>{api::SessionRef{}};
      (*m.session_refs)[0].id = "sess_2";
      (*m.session_refs)[0].title = "重构 build scripts";
    }
    page.items->push_back(std::move(m));
  }
  page.more = true;
  return *rec::Encode(page);
}

std::string requestsPage() {
  api::ListSessionCopyRequestsResult page;
  page.items.emplace();
  for (int i = 0; i < 50; ++i) {
    api::HeldRequest h;
    h.id = "req_" + std::to_string(i);
    h.kind = i % 2 ? "question" : "permission";
    h.text = "Run the database migration on staging? 需要在预发环境执行数据库迁移吗？";
    h.choices = std::vector<std::string>{"allow", "deny", "deny_stop"};
    h.state = api::HeldRequestState::OPEN;
    h.runtime_id = "rt_1";
    h.created_at = "2026-12-16T09:50:18Z";
    h.seq = i + 1;
    // Odd requests are questions with three options, even ones permissions with a tool detail,
    // matching the kind set above: 25 of each.
    if (i % 2) {
      api::HeldQuestion q;
      q.id = "q" + std::to_string(i);
      q.text = "Which environment?";
      q.options = std::vector<api::QuestionOption>(3);
      (*q.options)[0].label = "staging";
      (*q.options)[1].label = "production";
      (*q.options)[2].label = "none";
      h.questions = std::vector<api::HeldQuestion>{q};
    } else {
      h.detail = api::RequestDetail{};
      h.detail->tool = "Bash";
      h.detail->command = "psql -f migrate.sql";
      h.detail->paths = std::vector<std::string>{"db/migrate.sql"};
    }
    page.items->push_back(std::move(h));
  }
  return *rec::Encode(page);
}

template <class T>
void Decode(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    // A new record for each iteration, so the time includes building and destroying it, and no
    // storage is carried over from the previous decode.
    T r;
    if (auto e = rec::Decode(json, r)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

// Decodes the page once before the timed loop to get a filled record, then times only the
// encoding. The rate counts the page's bytes, as decoding does.
template <class T>
void Encode(benchmark::State& state, const std::string& json) {
  T r;
  if (auto e = rec::Decode(json, r)) state.SkipWithError(e.Text().c_str());
  std::string out;
  for (auto _ : state) {
    // Drops the previous output while the string keeps its capacity, so later iterations need not
    // grow the buffer again.
    out.clear();
    if (auto e = rec::EncodeTo(out, r)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void PlainParse(benchmark::State& state, const std::string& json) {
  // One parser for all iterations, so its internal buffers are reused. A parsed document refers to
  // that memory and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(json);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

// Built on the first call, which happens while the benchmark's arguments are evaluated and so
// outside the timed loop.
const std::string& messages() {
  static const std::string s = messagesPage();
  return s;
}
const std::string& requests() {
  static const std::string s = requestsPage();
  return s;
}

void BM_DecodeMessages(benchmark::State& s) { Decode<api::ListSessionCopyMessagesResult>(s, messages()); }
void BM_EncodeMessages(benchmark::State& s) { Encode<api::ListSessionCopyMessagesResult>(s, messages()); }
void BM_ParseMessages(benchmark::State& s) { PlainParse(s, messages()); }
void BM_DecodeRequests(benchmark::State& s) { Decode<api::ListSessionCopyRequestsResult>(s, requests()); }
void BM_EncodeRequests(benchmark::State& s) { Encode<api::ListSessionCopyRequestsResult>(s, requests()); }
void BM_ParseRequests(benchmark::State& s) { PlainParse(s, requests()); }

// The fastest of the repetitions is the figure: on a busy machine the others measure the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The reporter picks out this statistic by the name "min", so the two must agree.
BENCHMARK(BM_DecodeMessages)->ComputeStatistics("min", fastest);
BENCHMARK(BM_EncodeMessages)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseMessages)->ComputeStatistics("min", fastest);
BENCHMARK(BM_DecodeRequests)->ComputeStatistics("min", fastest);
BENCHMARK(BM_EncodeRequests)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseRequests)->ComputeStatistics("min", fastest);

// Keeps the fastest CPU time of each benchmark (or its one run) beside the usual report.
class Fastest : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name, in nanoseconds because the benchmarks keep the default unit; main's
  // conversions depend on that.
  std::map<std::string, double> ns;
  // A "min" aggregate always overwrites the entry, while a plain run is stored only if there is
  // none yet. With one repetition there are no aggregates and that run stands; other aggregates,
  // such as the mean, are passed over.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "min" : !ns.count(r.run_name.function_name))
        ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // These strings must outlive Initialize, since args holds pointers into them.
  std::string reps = "--benchmark_repetitions=12", only = "--benchmark_report_aggregates_only=true",
              time = "--benchmark_min_time=0.1";
  bool given = false;
  // A caller who sets the repetitions gets none of the three defaults, so the minimum time and the
  // reporting are then theirs to choose too.
  for (char* a : args) given |= std::string_view(a).starts_with("--benchmark_repetitions");
  if (!given) {
    args.push_back(reps.data());
    args.push_back(only.data());
    args.push_back(time.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Fastest m;
  benchmark::RunSpecifiedBenchmarks(&m);
  auto line = [&](const char* what, const std::string& page, const char* name) {
    std::string decode = std::string("BM_Decode") + name, encode = std::string("BM_Encode") + name,
                parse = std::string("BM_Parse") + name;
    double mb = static_cast<double>(page.size()) / 1e6;
    // A filter on the command line can leave benchmarks out; without this check, indexing the map
    // would insert a zero and divide by it. For example, a 100 kB page decoded in 200,000 ns and
    // parsed in 100,000 ns gives 200 us, 500 MB/s and 2.00 times.
    if (m.ns.count(decode) && m.ns.count(parse))
      std::printf("%s (%.0f kB): decoding %.1f us, %.0f MB/s, %.2f times a plain simdjson parse (goal at most 2.5)\n",
                  what, mb * 1e3, m.ns[decode] / 1e3, mb / (m.ns[decode] / 1e9), m.ns[decode] / m.ns[parse]);
    if (m.ns.count(encode))
      std::printf("%s (%.0f kB): encoding %.1f us, %.0f MB/s (goal at least 1200)\n", what, mb * 1e3,
                  m.ns[encode] / 1e3, mb / (m.ns[encode] / 1e9));
  };
  line("200 messages", messages(), "Messages");
  line("50 held requests", requests(), "Requests");
  return 0;
}
