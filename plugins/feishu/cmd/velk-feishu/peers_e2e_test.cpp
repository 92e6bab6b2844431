// The real velk-feishu binary under a host and a Feishu that misbehave: a status report left
// hanging, a message without its sender, a token answer without a token. Each time the owner is
// still served.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/e2e/conversation.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

using namespace std::chrono_literals;

const char* kBoundReply = "已绑定到你的 velk 账号";

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
    plugin = e2e::Bridged(VELK_FEISHU_BINARY, host.SocketPath(), feishu.BaseURL());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << plugin->Log();
  }

  // The message creates Feishu was asked for, by what they carried: a text's text, a card's JSON.
  std::vector<std::string> sent(const std::string& msgType) {
    std::vector<std::string> out;
    for (const auto& c : feishu.Calls("create")) {
      auto doc = base::JsonDoc::Parse(c.body);
      if (!doc || base::MemberString(doc->root(), "msg_type") != msgType) continue;
      std::string content = base::MemberString(doc->root(), "content");
      auto inner = base::JsonDoc::Parse(content);
      out.push_back(msgType == "text" && inner ? base::MemberString(inner->root(), "text") : content);
    }
    return out;
  }
  ::testing::AssertionResult waitSent(const std::string& msgType, const std::string& part,
                                      std::chrono::milliseconds limit = 10s) {
    return testsupport::Eventually(msgType + " with " + part, [&] {
      for (const auto& t : sent(msgType))
        if (t.find(part) != std::string::npos) return true;
      return false;
    }, limit);
  }
  // code is the pairing code of the status line, once the long connection is up to take it.
  std::string code() {
    std::string c = e2e::PairingCode(host, 20s);
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(feishu.WaitConnections(1));
    return c;
  }
  void bind() {
    feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code()));
    ASSERT_TRUE(waitSent("text", kBoundReply));
  }
  // reply adds a reply of the secretary and wakes the plugin's follower with a host event.
  void reply(const std::string& id, const std::string& text) {
    conversation.reply(id, text);
    ASSERT_TRUE(host.WaitStreams(1));
    host.Push(R"({"status":1})");
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  e2e::Conversation conversation{host};
  std::unique_ptr<e2e::Plugin> plugin;
};

TEST_F(PeersTest, AHungStatusReportHoldsUpNothingElse) {
  std::string c = code();
  // The report that names the bound person gets no answer at all, for as long as the test runs.
  host.Next("plugin", "ReportPluginStatus", fakehost::Reply::Stall());
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", c));
  ASSERT_TRUE(waitSent("text", kBoundReply));
  ASSERT_EQ(host.Held(), 1u);
  EXPECT_TRUE(plugin->WaitLog("the status line was not reported"));

  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_2", "你好 hello"));
  ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 1));
  EXPECT_NE(host.Requests("sessions", "SendSessionOp")[0].body.find("你好 hello"), std::string::npos);
  reply("m1", "回复 the reply");
  EXPECT_TRUE(waitSent("interactive", "回复 the reply"));
  EXPECT_EQ(host.Held(), 1u) << "all of it while the report still hangs";
}

// The host refuses the first two status reports, the first of the pass and that of the first follow
// pass: the pairing code reaches it at the next report, not when the code changes.
class RefusedReportsTest : public PeersTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i)
      host.Next("plugin", "ReportPluginStatus", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
    PeersTest::SetUp();
  }
};

TEST_F(RefusedReportsTest, ThePairingCodeReachesTheHostAtTheNextReport) {
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 2));
  EXPECT_TRUE(host.Statuses().empty());
  ASSERT_TRUE(host.WaitStreams(1));
  host.Push(R"({"status":1})");  // wakes the follow loop, whose pass reports
  ASSERT_FALSE(code().empty());
  EXPECT_TRUE(plugin->WaitLog("msg=\"the status line was not reported\"", 1s, 2));
}

TEST_F(PeersTest, AMessageWithoutItsSenderBindsNobody) {
  std::string c = code();
  feishu.PushEvent(e2e::MessageEvent(std::nullopt, "om_nobody", c));
  ASSERT_TRUE(plugin->WaitLog("a message without its sender was dropped"));
  // The owner then binds with the same code.
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", c));
  ASSERT_TRUE(waitSent("text", kBoundReply));
  for (const auto& call : feishu.Calls("create"))
    EXPECT_EQ(call.body.find(R"("receive_id":"")"), std::string::npos) << "nobody else was answered";
  EXPECT_TRUE(testsupport::Eventually("the bound status line", [&] {
    auto s = host.Statuses();
    return !s.empty() && s.back() == "已绑定飞书用户 (bound to Feishu user) ou_me";
  }));
}

TEST_F(PeersTest, ATokenAnswerWithoutATokenOnlyDelaysTheCard) {
  bind();
  // The token in use is no longer good, and the answer to the next request for one holds none.
  feishu.Script("create", fakefeishu::Reply::Code(200, 99991663, "invalid access token"));
  feishu.Script("token", fakefeishu::Reply::Body(200, R"({"code":0,"msg":"ok"})"));
  const std::size_t tokens = feishu.Count("token");
  reply("m1", "回复 the reply");
  // The first try was refused for its token; the card goes out at the next.
  EXPECT_TRUE(testsupport::Eventually("the card sent again", [&] {
    auto cards = sent("interactive");
    return std::count_if(cards.begin(), cards.end(), [](const std::string& c) {
             return c.find("回复 the reply") != std::string::npos;
           }) >= 2;
  }, 20s));
  EXPECT_EQ(feishu.Count("token"), tokens + 2) << "asked once more after the answer without one";
  for (const auto& s : host.Statuses()) EXPECT_EQ(s.find("转发已停止"), std::string::npos) << s;
}

}  // namespace
