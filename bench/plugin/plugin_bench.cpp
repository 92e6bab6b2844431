// The idle plugin's resident memory after start-up, and the time from a Feishu message event
// reaching the plugin to its INPUT operation reaching the host, against the fakes.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"

using namespace std::chrono_literals;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string event(const std::string& id, const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","tenant_key":"tk"},"event":{"sender":{"sender_id":{"open_id":"ou_me"},"sender_type":"user"},"message":{"message_id":")" +
         id + R"(","chat_id":"oc","chat_type":"p2p","message_type":"text","content":)" +
         base::JsonString(R"({"text":)" + base::JsonString(text) + "}") + "}}}";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  e2e::Plugin p(VELK_FEISHU_BINARY, {{"VELK_SOCKET", host.SocketPath()}, {"FEISHU_OPEN_BASE_URL", feishu.BaseURL()}},
                "token\n");
  if (!p.WaitLog("velk-feishu runs") || !feishu.WaitConnections(1)) {
    std::fprintf(stderr, "the plugin did not start:\n%s\n", p.Log().c_str());
    return 1;
  }
  std::string code = e2e::PairingCode(host);
  feishu.PushEvent(event("om_code", code));
  std::this_thread::sleep_for(2s);  // bound, settled and idle
  std::printf("idle resident memory: %.1f MiB (goal at most 10 MiB)\n", rssKiB(p.pid()) / 1024.0);

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::size_t before = host.Count("sessions", "SendSessionOp");
    auto t0 = std::chrono::steady_clock::now();
    feishu.PushEvent(event("om_" + std::to_string(i), "message " + std::to_string(i)));
    if (!host.WaitRequests("sessions", "SendSessionOp", before + 1, 5s)) {
      std::fprintf(stderr, "no INPUT for message %d\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("message event to INPUT at the host, %d rounds: median %.2f ms, p99 %.2f ms (fakes included)\n", rounds,
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  std::printf("resident memory after the rounds: %.1f MiB\n", rssKiB(p.pid()) / 1024.0);
  p.CloseInput();
  p.Wait();
  return 0;
}
