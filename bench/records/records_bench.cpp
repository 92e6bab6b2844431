// Decoding and encoding a realistic page of messages and of held requests, beside a plain simdjson
// parse of the same bytes (the limit any decoder into records can approach).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "api/records.h"

namespace {

std::string messagesPage() {
  api::ListSessionCopyMessagesResult page;
  page.items.emplace();
  for (int i = 0; i < 200; ++i) {
    api::Message m;
    m.id = "msg_" + std::to_string(100000 + i);
    m.author = i % 3 ? api::MessageAuthor::AGENT : api::MessageAuthor::PERSON;
    m.text = i % 2 ? "好的，我已经检查了这个分支的改动，测试全部通过。接下来我会整理提交说明并推送。"
                   : "Looked at the failing build: the linker misses -lre2 on the bench target. Fixed in "
                     "CMakeLists.txt, rebuilt, and all 214 tests pass now. Want me to open the PR?";
    m.revision = i % 4;
    m.final = i % 3 != 0;
    m.turn_id = "turn_" + std::to_string(i / 4);
    m.runtime_id = "rt_7f3a9c";
    m.created_at = "2026-12-16T09:50:18.123456Z";
    m.updated_at = "2026-12-16T09:51:02.654321Z";
    m.seq = 1000 + i;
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
    T r;
    if (auto e = rec::Decode(json, r)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

template <class T>
void Encode(benchmark::State& state, const std::string& json) {
  T r;
  if (auto e = rec::Decode(json, r)) state.SkipWithError(e.Text().c_str());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto e = rec::EncodeTo(out, r)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void PlainParse(benchmark::State& state, const std::string& json) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(json);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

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

BENCHMARK(BM_DecodeMessages);
BENCHMARK(BM_EncodeMessages);
BENCHMARK(BM_ParseMessages);
BENCHMARK(BM_DecodeRequests);
BENCHMARK(BM_EncodeRequests);
BENCHMARK(BM_ParseRequests);

}  // namespace

BENCHMARK_MAIN();
