// The plugin's own time from the end of a turn to the reply's audio message leaving for Feishu:
// the real binary with voice in place of the text, against the fake host, the fake Feishu and the
// speech provider's fakes. Beside it, what the fake speech service itself takes for the same
// reading, so that the plugin's share (host reads, holding, the Opus conversion by ffmpeg, the
// upload) can be told from the fake's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "plugins/feishu/voice/cosyvoice.h"
#include "plugins/feishu/voicesteps/setup.h"
#include "plugins/feishu/voicesteps/spoken.h"
#include "testing/e2e/conversation.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakedashscope/fakedashscope.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p90;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

std::size_t audioMessages(const fakefeishu::FakeFeishu& feishu) {
  std::size_t n = 0;
  for (const auto& c : feishu.Calls("create")) n += c.body.find("\"msg_type\":\"audio\"") != std::string::npos;
  return n;
}

std::string messageEvent(const std::string& id, const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","tenant_key":"tk"},"event":{"sender":{"sender_id":{"open_id":"ou_me"},"sender_type":"user"},"message":{"message_id":")" +
         id + R"(","chat_id":"oc","chat_type":"p2p","message_type":"text","content":)" +
         base::JsonString(R"({"text":)" + base::JsonString(text) + "}") + "}}}";
}

// A reply as the secretary writes it: a card's worth of text and a spoken block of a few sentences.
std::string reply(int i) {
  std::string block;
  for (int s = 0; s < 6; ++s) block += "<s>第" + std::to_string(s + 1) + "项已经改好，测试也都通过了。</s>";
  return "## 第 " + std::to_string(i) + " 次进展\n\n改动见下表。\n\n| 文件 | 说明 |\n|---|---|\n| a.cpp | 修好 |\n" +
         "<spoken>" + block + "</spoken>";
}

std::size_t cardsWith(const fakefeishu::FakeFeishu& feishu, const std::string& text) {
  std::size_t n = 0;
  for (const auto& c : feishu.Calls("create"))
    n += c.body.find("\"msg_type\":\"interactive\"") != std::string::npos && c.body.find(text) != std::string::npos;
  return n;
}

long peakKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

struct Hostile {
  double textMs = -1, nextMs = -1;
  long beforeKB = -1, peakKB = -1;
};

// underEndlessAudio has the speech service send 1 MiB messages without end for one reply: the time
// until its text reaches Feishu (voice failed), the time until the next reply's audio message, and
// the plugin's peak memory.
Hostile underEndlessAudio(fakehost::FakeHost& host, fakefeishu::FakeFeishu& feishu,
                          fakedashscope::FakeDashScope& dashscope, e2e::Conversation& convo, e2e::Plugin& p, int done) {
  Hostile h;
  h.beforeKB = peakKB(p.pid());
  fakespeech::Script endless;
  endless.onFinish = {fakespeech::Out::Endless(std::string(1 << 20, 'a'))};
  dashscope.Speech().Push(endless);
  auto wait = [](auto ready) {
    auto t0 = Clock::now();
    while (!ready() && Clock::now() - t0 < 60s) std::this_thread::sleep_for(200us);
    return ready() ? ms(Clock::now() - t0) : -1.0;
  };
  convo.reply("hostile", "被拒的那条回复。");
  host.Push(R"({"status":1})");
  h.textMs = wait([&] { return cardsWith(feishu, "被拒的那条回复。") == 1; });
  convo.reply("after", reply(done));
  host.Push(R"({"status":1})");
  h.nextMs = wait([&] { return audioMessages(feishu) == static_cast<std::size_t>(done + 1); });
  h.peakKB = peakKB(p.pid());
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  fakedashscope::FakeDashScope dashscope;
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  host.SetSetting("dashscope_api_key", "sk-bench");
  host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.output", "voice_only"}});
  e2e::Conversation convo(host);
  e2e::Plugin p(VELK_FEISHU_BINARY,
                {{"VELK_SOCKET", host.SocketPath()},
                 {"FEISHU_OPEN_BASE_URL", feishu.BaseURL()},
                 {"DASHSCOPE_BASE_URL", dashscope.BaseURL()}},
                "token\n");
  if (!p.WaitLog("velk-feishu runs") || !feishu.WaitConnections(1) || !host.WaitStreams(1)) {
    std::fprintf(stderr, "the plugin did not start:\n%s\n", p.Log().c_str());
    return 1;
  }
  std::string code = e2e::PairingCode(host);
  feishu.PushEvent(messageEvent("om_code", code));
  if (!p.WaitLog("a Feishu user was bound")) {
    std::fprintf(stderr, "no binding:\n%s\n", p.Log().c_str());
    return 1;
  }

  std::vector<double> total;
  for (int i = 0; i < rounds; ++i) {
    convo.reply("m" + std::to_string(i), reply(i));
    auto t0 = Clock::now();
    host.Push(R"({"status":1})");  // the host tells of the turn's end
    bool sent = false;
    while (!sent && Clock::now() - t0 < 20s) {
      sent = audioMessages(feishu) == static_cast<std::size_t>(i + 1);
      if (!sent) std::this_thread::sleep_for(200us);
    }
    if (!sent) {
      std::fprintf(stderr, "no audio message for reply %d:\n%s\n", i, p.Log().c_str());
      return 1;
    }
    total.push_back(ms(Clock::now() - t0));
  }
  Hostile hostile = underEndlessAudio(host, feishu, dashscope, convo, p, rounds);
  p.CloseInput();
  p.Wait();

  // The fake's own time for the same reading, called directly.
  auto at = feishu::dashscopeAt(dashscope.BaseURL());
  voice::CosyVoice tts;
  tts.URL = at->Speech;
  tts.Key = "sk-bench";
  tts.Model = "cosyvoice-v3-flash";
  tts.Voice = "longshuo_v3";
  voice::Utterance u = feishu::saysOf(reply(0), true);
  std::vector<double> synthesis;
  for (int i = 0; i < rounds; ++i) {
    voice::Audio a;
    auto t0 = Clock::now();
    if (auto err = tts.Synthesize(base::Context::Background(), u, a)) {
      std::fprintf(stderr, "synthesis: %s\n", err.Text().c_str());
      return 1;
    }
    synthesis.push_back(ms(Clock::now() - t0));
  }

  Figures t = figures(total), s = figures(synthesis);
  std::printf("turn's end to the audio message at Feishu, %d rounds: median %.2f ms, p90 %.2f ms (fakes included)\n",
              rounds, t.median, t.p90);
  std::printf("the fake speech service's synthesis of the same reading: median %.2f ms, p90 %.2f ms\n", s.median,
              s.p90);
  std::printf("the plugin's own time, by the medians: %.2f ms\n", t.median - s.median);
  std::printf("a speech service sending audio without end: the reply's text at Feishu after %.0f ms, the next "
              "reply's audio after %.0f ms, the plugin's peak memory %ld kB (%ld kB before)\n",
              hostile.textMs, hostile.nextMs, hostile.peakKB, hostile.beforeKB);
  return 0;
}
