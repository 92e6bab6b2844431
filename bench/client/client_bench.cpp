// Round trips of the host API client against the fake host over its Unix socket, beside bare
// socket round trips to the same host, so that the client's own cost shows in one run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "api/data/plugin.h"
#include "api/data/sessions.h"
#include "app/pkg/client/client.h"
#include "testing/fakehost/fakehost.h"

namespace {

fakehost::FakeHost& host() {
  static auto* h = new fakehost::FakeHost();  // kept for the whole run
  return *h;
}

// bare sends a fixed request with one connection, reads the answer to its end, and closes.
bool bare(const std::string& path, std::string_view request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  close(fd);
  return ok && got > 0;
}

constexpr std::string_view kBareSelf =
    "GET /plugin/v1/self HTTP/1.1\r\nHost: velk\r\nAccept: application/json\r\nAuthorization: Bearer t\r\n"
    "Connection: close\r\n\r\n";

void BM_BareSocketRoundTrip(benchmark::State& state) {
  const std::string& path = host().SocketPath();
  for (auto _ : state)
    if (!bare(path, kBareSelf)) state.SkipWithError("bare round trip failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

void BM_GetPluginSelf(benchmark::State& state) {
  auto c = client::Client::NewSocket(host().SocketPath(), "t");
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    api::PluginSelfResult res;
    if (c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res)) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPluginSelf)->UseRealTime()->Threads(1)->Threads(4);

void BM_SendSessionOp(benchmark::State& state) {
  auto c = client::Client::NewSocket(host().SocketPath(), "t");
  auto ctx = base::Context::Background();
  api::SendSessionOpRequest req;
  req.write_meta.emplace().command_id = "feishu-bench";
  req.id = "op_bench";
  req.kind = api::SessionOpKind::INPUT;
  req.session_id = "sec-1";
  req.text = "hello";
  for (auto _ : state) {
    auto res = c.SendSessionOp(ctx, req);  // replayed after the first
    if (!res) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendSessionOp)->UseRealTime();

// The same answer fetched both ways, alternating, so both meet the same host and machine state.
void BM_CallBesideBareRoundTrip(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto c = client::Client::NewSocket(host().SocketPath(), "t");
  auto ctx = base::Context::Background();
  clock::duration inCall{}, inBare{};
  for (auto _ : state) {
    auto t0 = clock::now();
    api::PluginSelfResult res;
    if (c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res)) state.SkipWithError("call failed");
    auto t1 = clock::now();
    if (!bare(host().SocketPath(), kBareSelf)) state.SkipWithError("bare round trip failed");
    inCall += t1 - t0;
    inBare += clock::now() - t1;
  }
  double n = static_cast<double>(state.iterations());
  auto us = [n](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["call_us"] = us(inCall);
  state.counters["bare_us"] = us(inBare);
  state.counters["client_us"] = us(inCall - inBare);
}
BENCHMARK(BM_CallBesideBareRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fakehost::InitTables();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
