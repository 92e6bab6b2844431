// The real velk-feishu binary under a fake host and a fake Feishu, started as the host starts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "api/records.h"
#include "base/json.h"
#include "plugins/feishu/velk.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"

namespace {

using namespace std::chrono_literals;

std::string messageEvent(const std::string& openID, const std::string& messageID, const std::string& text,
                         const std::string& kind = "text", const std::string& chat = "p2p") {
  std::string content = kind == "text" ? base::JsonString(R"({"text":)" + base::JsonString(text) + "}")
                                       : base::JsonString(R"({"image_key":"img"})");
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","tenant_key":"tk"},"event":{"sender":{"sender_id":{"open_id":")" +
         openID + R"("},"sender_type":"user","tenant_key":"tk"},"message":{"message_id":")" + messageID +
         R"(","chat_id":"oc_1","chat_type":")" + chat + R"(","message_type":")" + kind + R"(","content":)" + content +
         "}}}";
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
  }

  std::unique_ptr<e2e::Plugin> start(const std::string& input = "token-1\n") {
    return std::make_unique<e2e::Plugin>(
        VELK_FEISHU_BINARY,
        std::map<std::string, std::string>{{"VELK_SOCKET", host.SocketPath()}, {"FEISHU_OPEN_BASE_URL", feishu.BaseURL() + "/"}},
        input);
  }

  // waitStatus waits for a status line that contains `part` and gives it.
  std::string waitStatus(const std::string& part, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& s : host.Statuses())
        if (s.find(part) != std::string::npos) return s;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // The texts Feishu was asked to send, in order.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (auto& c : feishu.Calls("create")) {
      auto doc = base::JsonDoc::Parse(c.body);
      if (!doc) continue;
      auto content = base::MemberString(doc->root(), "content");
      auto inner = base::JsonDoc::Parse(content);
      if (inner) out.push_back(base::MemberString(inner->root(), "text"));
    }
    return out;
  }

  bool waitSent(const std::string& part, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& t : sentTexts())
        if (t.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // bind pairs ou_me with the code the status line shows.
  void bind(e2e::Plugin& p) {
    std::string status = waitStatus("未绑定");
    ASSERT_FALSE(status.empty()) << p.Log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})")));
    ASSERT_TRUE(feishu.WaitConnections(1)) << p.Log();
    feishu.PushEvent(messageEvent("ou_me", "om_code", m[1].str()));
    ASSERT_TRUE(waitSent("已绑定到你的 velk 账号")) << p.Log();
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
};

TEST(Entry, RefusesToStartWithoutTokenOrSocket) {
  for (auto [input, socket] : {std::pair<std::string, std::string>{"   \n", "/tmp/x.sock"}, {"", "/tmp/x.sock"}, {"tok\n", ""}}) {
    e2e::Plugin p(VELK_FEISHU_BINARY, {{"VELK_SOCKET", socket}}, input);
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(),
              "velk-feishu: velk-feishu is a plugin the host runs: velk plugin install, then velk plugin enable feishu\n");
  }
}

TEST_F(PluginTest, WithoutCredentialsTheStatusAsksForThem) {
  host.SetSetting("app_secret", "");
  auto p = start();
  EXPECT_FALSE(waitStatus("请设置 app_id 和 app_secret").empty()) << p->Log();
  EXPECT_EQ(feishu.Connections(), 0u);
  // Setting the secret starts a pass with credentials.
  host.SetSetting("app_secret", "secret-xyz");
  host.Push(R"({"plugins":2})");
  EXPECT_TRUE(feishu.WaitConnections(1)) << p->Log();
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(PluginTest, PairsCarriesMessagesAndRefusesOthers) {
  auto p = start();
  bind(*p);
  EXPECT_FALSE(waitStatus("已绑定飞书用户 (bound to Feishu user) ou_me").empty()) << p->Log();

  // The bound person's text becomes one INPUT operation with ids derived from the account and the
  // Feishu message id; a second delivery makes the same operation.
  feishu.PushEvent(messageEvent("ou_me", "om_2", "hello secretary"));
  ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 1)) << p->Log();
  feishu.PushEvent(messageEvent("ou_me", "om_2", "hello secretary"));
  ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 2)) << p->Log();
  auto ops = host.Requests("sessions", "SendSessionOp");
  std::string key = feishu::derive({host.Self().account_id, "input", "om_2"});
  for (auto& r : ops) {
    auto req = r.Decode<api::SendSessionOpRequest>();
    EXPECT_EQ(req.GetID(), "op_" + key);
    EXPECT_EQ(req.GetWriteMeta()->command_id, "feishu-" + key);
    EXPECT_EQ(req.kind, api::SessionOpKind::INPUT);
    EXPECT_EQ(req.GetText(), "hello secretary");
  }
  EXPECT_TRUE(p->WaitLog("a message was carried to the secretary"));

  feishu.PushEvent(messageEvent("ou_other", "om_3", "let me in"));
  EXPECT_TRUE(waitSent("此机器人只服务已绑定的人")) << p->Log();
  feishu.PushEvent(messageEvent("ou_me", "om_4", "", "image"));
  EXPECT_TRUE(waitSent("暂只支持文字消息")) << p->Log();
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 2u);

  // The end of standard input stops the plugin, after the bound person is told.
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0) << p->Log();
  EXPECT_TRUE(waitSent("velk 已暂停飞书转发"));
}

TEST_F(PluginTest, WatchedSettingChangeStartsANewPass) {
  auto p = start();
  ASSERT_TRUE(p->WaitLog("velk-feishu runs")) << p->Log();
  host.SetSetting("some_other", "x");  // not watched
  host.Push(R"({"plugins":2})");
  ASSERT_TRUE(host.WaitRequests("plugin", "GetPluginSelf", 2));
  host.SetSetting("workbench_url", "https://w.example/");
  host.Push(R"({"plugins":3})");
  EXPECT_TRUE(p->WaitLog("velk-feishu runs", 20s, 2)) << p->Log();
  EXPECT_TRUE(p->WaitLog("velk-feishu stopped"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

TEST_F(PluginTest, TerminationTellsTheBoundPersonAndExitsCleanly) {
  auto p = start();
  bind(*p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Log();
  EXPECT_TRUE(waitSent("velk 已暂停飞书转发"));
  EXPECT_TRUE(p->WaitLog("velk-feishu stopped"));
}

TEST_F(PluginTest, ASecondInstanceOnTheSameStateFolderDoesNotRun) {
  auto first = start();
  ASSERT_TRUE(first->WaitLog("velk-feishu runs")) << first->Log();
  auto second = start();
  EXPECT_TRUE(second->WaitLog("velk-feishu did not run")) << second->Log();
  EXPECT_NE(second->Log().find("another velk-feishu holds this state directory"), std::string::npos);
  EXPECT_EQ(second->Log().find("velk-feishu runs"), std::string::npos);
  second->CloseInput();
  EXPECT_EQ(second->Wait(), 0);
  first->CloseInput();
  EXPECT_EQ(first->Wait(), 0);
}

}  // namespace
