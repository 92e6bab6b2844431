// Floods of strangers' messages, with a Feishu slow to answer each reply, against the real binary:
// the owner's message or code behind them is carried, and acknowledged, within a few seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "api/data/devices.h"
#include "api/data/sessions.h"
#include "base/json.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long Feishu takes to answer each message create, as when it is busy.
constexpr auto kFeishuPace = 200ms;
// The owner's message is to get through within this, whatever strangers sent before it.
constexpr auto kOwnersBound = 3s;

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
    plugin = e2e::Bridged(VELK_FEISHU_BINARY, host.SocketPath(), feishu.BaseURL());
  }
  void TearDown() override {
    plugin->Signal(SIGTERM);
    EXPECT_EQ(plugin->Wait(), 0) << plugin->Log();
  }

  // The Feishu texts created so far that hold `part`. A create tried again after Feishu was slow
  // to answer carries the same uuid, and Feishu shows it once: it is counted once.
  std::size_t sent(const std::string& part) {
    std::set<std::string> keys;
    for (auto& c : feishu.Calls("create")) {
      auto doc = base::JsonDoc::Parse(c.body);
      if (!doc) continue;
      auto inner = base::JsonDoc::Parse(base::MemberString(doc->root(), "content"));
      if (inner && base::MemberString(inner->root(), "text").find(part) != std::string::npos)
        keys.insert(base::MemberString(doc->root(), "uuid"));
    }
    return keys.size();
  }

  // code waits for the pairing code of the status line and for the long connection.
  std::string code() {
    std::string c = e2e::PairingCode(host, 20s);
    EXPECT_FALSE(c.empty()) << plugin->Log();
    EXPECT_TRUE(feishu.WaitConnections(1)) << plugin->Log();
    return c;
  }

  // strangers sends n messages from `senders` strangers in turn; it gives the last one's SeqID.
  std::uint64_t strangers(int n, int senders, const std::string& text) {
    std::uint64_t seq = 0;
    for (int i = 0; i < n; ++i)
      seq = feishu.PushEvent(e2e::MessageEvent("ou_s" + std::to_string(i % senders), "om_s" + std::to_string(i), text));
    return seq;
  }

  // within waits until cond holds and gives how long that took from `from`.
  std::optional<Clock::duration> within(Clock::time_point from, const std::function<bool()>& cond) {
    if (!testsupport::Eventually("the owner's message through", cond, 20s)) return std::nullopt;
    return Clock::now() - from;
  }

  static void figure(const std::string& what, Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    ::testing::Test::RecordProperty(what, std::to_string(ms) + " ms");
    fmt::print("{}: {} ms\n", what, ms);
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  std::unique_ptr<e2e::Plugin> plugin;
};

TEST_F(FloodTest, TheBoundPersonsMessageGetsThroughAThousandStrangers) {
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code()));
  ASSERT_TRUE(testsupport::Eventually("bound", [&] { return sent("已绑定到你的 velk 账号") == 1; })) << plugin->Log();

  feishu.SetDelay("create", kFeishuPace);
  strangers(1000, 250, "let me in");
  const auto pushed = Clock::now();
  const auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_mine", "hello secretary"));
  auto took = within(pushed, [&] {
    for (auto& r : host.Requests("sessions", "SendSessionOp"))
      if (r.Decode<api::SendSessionOpRequest>().GetText() == "hello secretary") return true;
    return false;
  });
  ASSERT_TRUE(took) << plugin->Log();
  figure("the owner's message at the host behind 1000 strangers' messages", *took);
  EXPECT_LT(*took, kOwnersBound);
  EXPECT_TRUE(feishu.WaitAck(seq, 1s)) << "acknowledged";
  EXPECT_GE(sent("此机器人只服务已绑定的人"), 1u) << "strangers are still told, as Feishu's pace allows";
}

TEST_F(FloodTest, TheOwnersCodeBindsBehindThreeHundredWrongCodes) {
  const std::string c = code();
  feishu.SetDelay("create", kFeishuPace);
  strangers(300, 300, "WXYZ-2345");
  const auto pushed = Clock::now();
  const auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", c));
  auto took = within(pushed, [&] { return sent("已绑定到你的 velk 账号") == 1; });
  ASSERT_TRUE(took) << plugin->Log();
  figure("the owner bound behind 300 strangers' wrong codes", *took);
  EXPECT_LT(*took, kOwnersBound);
  EXPECT_TRUE(feishu.WaitAck(seq, 1s)) << "acknowledged";
  EXPECT_TRUE(testsupport::Eventually("the status names the owner", [&] {
    auto s = host.Statuses();
    return !s.empty() && s.back().find("ou_me") != std::string::npos;
  }));
}

// While the answer to the owner's first message holds the worker up (Feishu is slow to take it),
// strangers send more than the journal holds: the owner's next message is still acknowledged, and
// reaches the host once the first is answered.
TEST_F(FloodTest, StrangersDoNotCrowdTheOwnersMessagesOutOfTheJournal) {
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code()));
  ASSERT_TRUE(testsupport::Eventually("bound", [&] { return sent("已绑定到你的 velk 账号") == 1; })) << plugin->Log();
  api::GetAccountSecretaryResult sec;
  sec.host = "dev-1";
  sec.online = true;
  sec.session = "sec-1";
  host.On("devices", "GetAccountSecretary", fakehost::Reply::Of(sec));
  const std::size_t created = feishu.Count("create");
  feishu.SetDelay("create", 60s);
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_first", " "));  // answered: only text is carried
  ASSERT_TRUE(feishu.WaitCalls("create", created + 1)) << plugin->Log();

  const auto last = strangers(16000, 4000, "let me in");
  const auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_second", "second"));
  EXPECT_TRUE(feishu.WaitAck(seq, 10s)) << "acknowledged behind the strangers";
  EXPECT_FALSE(feishu.WaitAck(last, 0ms)) << "beyond the strangers' share: left for Feishu to deliver again";
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u) << "the worker is still held";
  feishu.SetDelay("create", 0ms);
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& r : host.Requests("sessions", "SendSessionOp")) out.push_back(r.Decode<api::SendSessionOpRequest>().GetText());
    return out;
  };
  ASSERT_TRUE(testsupport::Eventually("the second at the host", [&] { return !texts().empty(); }, 10s)) << plugin->Log();
  EXPECT_EQ(texts(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(sent("暂只支持文字消息"), 1u) << "the first was answered once";
}

}  // namespace
