// The real velk-feishu binary under a fake host, a fake Feishu and the speech provider's fakes,
// started as the host starts it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "api/data/devices.h"
#include "api/data/session.h"
#include "api/data/sessions.h"
#include "base/format.h"
#include "base/json.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/openplatform/client.h"
#include "plugins/feishu/voice/derive.h"
#include "plugins/feishu/voice/tts.h"
#include "testing/e2e/conversation.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakedashscope/fakedashscope.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

using namespace std::chrono_literals;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
  }

  std::unique_ptr<e2e::Plugin> start(const std::string& input = "token-1\n") {
    return std::make_unique<e2e::Plugin>(
        VELK_FEISHU_BINARY,
        std::map<std::string, std::string>{{"VELK_SOCKET", host.SocketPath()},
                                           {"FEISHU_OPEN_BASE_URL", feishu.BaseURL() + "/"},
                                           {"DASHSCOPE_BASE_URL", dashscope.BaseURL()}},
        input);
  }

  std::string waitStatus(const std::string& part, std::chrono::milliseconds limit = 20s) {
    return e2e::StatusWith(host, part, limit);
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

  ::testing::AssertionResult waitSent(const std::string& part, std::chrono::milliseconds limit = 10s) {
    return testsupport::Eventually("a text with " + part, [&] {
      for (auto& t : sentTexts())
        if (t.find(part) != std::string::npos) return true;
      return false;
    }, limit);
  }

  // push sends a host event once the plugin's watcher holds the event stream, which it opens on a
  // task of its own beside the pass.
  void push(std::string_view event) {
    ASSERT_TRUE(host.WaitStreams(1));
    host.Push(event);
  }

  // bind pairs ou_me with the code the status line shows.
  void bind(e2e::Plugin& p) {
    std::string status = waitStatus("未绑定");
    ASSERT_FALSE(status.empty()) << p.Log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})")));
    ASSERT_TRUE(feishu.WaitConnections(1)) << p.Log();
    feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", m[1].str()));
    ASSERT_TRUE(waitSent("已绑定到你的 velk 账号")) << p.Log();
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  fakedashscope::FakeDashScope dashscope;
};

api::Message agentReply(const std::string& id, std::int64_t seq, const std::string& text, bool final = true,
                        api::MessageAuthor author = api::MessageAuthor::AGENT) {
  api::Message m;
  m.id = id;
  m.author = author;
  m.text = text;
  m.final = final;
  m.turn_id = "turn-" + id;
  m.runtime_id = "rt";
  m.created_at = m.updated_at = "2026-12-16T09:00:00Z";
  m.seq = seq;
  return m;
}

// The secretary's conversation as the host serves it: the latest page is empty (so the binding's
// cursor starts at 0), and pages after a sequence number hold the messages past it.
void serveConversation(fakehost::FakeHost& host, std::vector<api::Message> messages) {
  host.On("sessions", "ListSessionCopyMessages", [messages](const fakehost::Request& r) {
    api::ListSessionCopyMessagesResult page;
    page.items.emplace();
    if (r.QueryValue("latest") != "true") {
      std::int64_t after = r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
      for (auto& m : messages)
        if (m.seq > after) page.items->push_back(m);
    }
    return fakehost::Reply::Of(page);
  });
}

std::vector<std::string> interactive(fakefeishu::FakeFeishu& feishu) {
  std::vector<std::string> out;
  for (auto& c : feishu.Calls("create"))
    if (c.body.find("\"msg_type\":\"interactive\"") != std::string::npos) out.push_back(c.body);
  return out;
}

TEST_F(PluginTest, AFinalReplyIsPostedOnceAcrossARestart) {
  serveConversation(host, {agentReply("m1", 1, "第一条回复 first reply"), agentReply("m2", 2, "still typing", false),
                           agentReply("m3", 3, "a person's words", true, api::MessageAuthor::PERSON)});
  {
    auto p = start();
    bind(*p);
    push(R"({"plugins":null,"status":1})");  // any event wakes the follow loop
    ASSERT_TRUE(testsupport::Eventually("a card", [&] { return !interactive(feishu).empty(); })) << p->Log();
    ASSERT_EQ(interactive(feishu).size(), 1u) << p->Log();
    EXPECT_NE(interactive(feishu)[0].find("第一条回复 first reply"), std::string::npos);
    EXPECT_NE(interactive(feishu)[0].find("\"uuid\":\"" + feishu::derive({"piece", "m1", "0"}) + "\""),
              std::string::npos);
    // Stopped between the card and its record, a run would post it again under the same key, which
    // Feishu drops; here the restart comes after the record.
    ASSERT_TRUE(testsupport::Eventually("m1 recorded as sent", [&] {
      std::ifstream in(host.Self().state_dir + "/state.json");
      return std::string(std::istreambuf_iterator<char>(in), {}).find("\"m1\"") != std::string::npos;
    }));
    p->CloseInput();
    ASSERT_EQ(p->Wait(), 0);
  }
  auto again = start();
  ASSERT_TRUE(again->WaitLog("velk-feishu runs")) << again->Log();
  // The first run's stream may still look open to the host for a moment: the event goes out until a
  // follow pass shows that the new run took it.
  ASSERT_TRUE(testsupport::Eventually("a follow pass after an event", [&] {
    host.Push(R"({"status":2})");
    return host.WaitRequests("sessions", "ListSessionCopyMessages", 4, 100ms);
  }));
  EXPECT_TRUE(testsupport::Never("a second card", [&] { return interactive(feishu).size() > 1; }, 300ms));
  EXPECT_EQ(interactive(feishu).size(), 1u) << "never posted twice";
  again->CloseInput();
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(PluginTest, AHeldRequestBecomesACardThatThePersonAnswers) {
  api::HeldRequest r = fakehost::Permission("r1", api::HeldRequestState::OPEN, 1);
  r.text = "Run the migration?";
  std::mutex mu;
  auto current = std::make_shared<api::HeldRequest>(r);
  host.On("sessions", "ListSessionCopyRequests", [&mu, current](const fakehost::Request&) {
    std::lock_guard l(mu);
    api::ListSessionCopyRequestsResult page;
    page.items = std::vector<api::HeldRequest>{*current};
    return fakehost::Reply::Of(page);
  });
  auto needsYou = [&] { push(R"({"sessions":{"items":[{"id":"s1","project_id":"p","status":5,"unread":false}],"next":1}})"); };

  auto p = start();
  bind(*p);
  needsYou();  // the event alone brings the card, without waiting for a tick
  ASSERT_TRUE(testsupport::Eventually("the card", [&] { return !interactive(feishu).empty(); })) << p->Log();
  ASSERT_EQ(interactive(feishu).size(), 1u) << p->Log();
  EXPECT_NE(interactive(feishu)[0].find("允许 Allow"), std::string::npos);

  // The bound person presses "allow": one ANSWER goes to the host and the toast comes back.
  std::string epoch = "1";
  std::string press = R"({"schema":"2.0","header":{"event_type":"card.action.trigger","tenant_key":"tk"},)"
                      R"("event":{"operator":{"open_id":"ou_me"},"action":{"value":{"k":"s1/r1","c":"0","e":")" +
                      epoch + R"("}}}})";
  // The card is stored after it was sent: wait until the state file knows it.
  ASSERT_TRUE(testsupport::Eventually("the card in state.json", [&] {
    std::ifstream in(host.Self().state_dir + "/state.json");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("s1/r1") != std::string::npos;
  }));
  auto ack = feishu.WaitAck(feishu.PushEvent(press, fakefeishu::PushOptions{"card", 1, {}}));
  ASSERT_TRUE(ack) << p->Log();
  auto doc = base::JsonDoc::Parse(ack->payload);
  EXPECT_EQ(base::MemberString(doc->root(), "data"),
            openplatform::Base64(R"x({"toast":{"type":"info","content":"已提交:允许 Allow。(Sent: 允许 Allow.)"}})x"));
  auto answers = host.Requests("sessions", "SendSessionOp");
  ASSERT_EQ(answers.size(), 1u);
  auto answer = answers[0].Decode<api::SendSessionOpRequest>();
  EXPECT_EQ(answer.kind, api::SessionOpKind::ANSWER);
  EXPECT_EQ(answer.choice.value_or(""), "allow");

  // The request ends: the card is updated to its closed form, without buttons.
  auto op = *host.Op(answer.GetID());
  op.state = api::SessionOpState::SUCCEEDED;
  host.AddOp(op);
  {
    std::lock_guard l(mu);
    current->state = api::HeldRequestState::ANSWERED;
    current->answer_choice = "allow";
  }
  needsYou();
  std::string closed;  // the setup check's probes are updates too: find the card's
  ASSERT_TRUE(testsupport::Eventually("the card's closed form", [&] {
    for (auto& c : feishu.Calls("update"))
      if (c.body.find("Answered here") != std::string::npos) closed = c.body;
    return !closed.empty();
  })) << p->Log();
  EXPECT_EQ(closed.find("button"), std::string::npos);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(PluginTest, FeishuAsksToWaitThenRefusesForGood) {
  // The replies appear once Feishu's answers are scripted: a pass that follows right after the
  // binding must find nothing to post yet.
  serveConversation(host, {});
  auto p = start();
  bind(*p);
  auto posts = [&](const std::string& text) {
    int n = 0;
    for (auto& b : interactive(feishu)) n += b.find(text) != std::string::npos;
    return n;
  };
  // The first card is refused once with a wait of one second, then taken; the second is refused
  // for good, which stops forwarding and shows why in the status line.
  feishu.Script("create", fakefeishu::Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "1"}}));
  feishu.Script("create", fakefeishu::Reply::Code(200, 0));
  feishu.Script("create", fakefeishu::Reply::Code(400, 230001, "bad card"));
  serveConversation(host, {agentReply("m1", 1, "reply one"), agentReply("m2", 2, "reply two")});
  push(R"({"status":1})");
  EXPECT_FALSE(waitStatus("转发已停止 (forwarding stopped): ").empty()) << p->Log();
  EXPECT_EQ(posts("reply one"), 2) << "refused once, then taken";
  EXPECT_EQ(posts("reply two"), 1);
  EXPECT_TRUE(p->WaitLog("Feishu did not take a reply yet"));
  EXPECT_TRUE(p->WaitLog("forwarding stopped: see velk plugin status feishu"));
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Entry, RefusesToStartWithoutTokenOrSocket) {
  for (auto [input, socket] : {std::pair<std::string, std::string>{"   \n", "/tmp/x.sock"}, {"", "/tmp/x.sock"}, {"tok\n", ""}}) {
    e2e::Plugin p(VELK_FEISHU_BINARY, {{"VELK_SOCKET", socket}}, input);
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(),
              "velk-feishu: velk-feishu is a plugin the host runs: velk plugin install, then velk plugin enable feishu\n");
  }
}

// Started as a newcomer would, before the host listens: the log says why it cannot read its settings,
// not only that the host client failed.
TEST(Entry, TheLogSaysWhyTheHostCannotBeReached) {
  const std::string socket = "/tmp/velk-feishu-no-host-" + std::to_string(::getpid()) + ".sock";
  e2e::Plugin p(VELK_FEISHU_BINARY, {{"VELK_SOCKET", socket}}, "tok-secret-31\n");
  ASSERT_TRUE(p.WaitLog("msg=\"reading this plugin's settings\"")) << p.Log();
  EXPECT_TRUE(p.Log().contains("error=\"client: device unavailable: ")) << p.Log();
  EXPECT_TRUE(p.Log().contains(socket)) << p.Log();
  EXPECT_FALSE(p.Log().contains("tok-secret-31")) << "no token in the log";
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

// A speech provider address that cannot be used: the host's own checks come first, and the
// voice-sample command, which has nothing but voice to do, stops with the reason.
TEST(Entry, ABadSpeechProviderAddressStopsTheVoiceSample) {
  for (std::string base : {"ftp://speech.example", "http://speech.example"}) {
    e2e::Plugin p(VELK_FEISHU_BINARY, {{"DASHSCOPE_BASE_URL", base}}, "sk-test\n", {"voice-sample"});
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 1) << base;
    EXPECT_TRUE(p.Stderr().starts_with("velk-feishu: DASHSCOPE_BASE_URL: ")) << p.Stderr();
  }
  e2e::Plugin none(VELK_FEISHU_BINARY, {{"VELK_SOCKET", ""}, {"DASHSCOPE_BASE_URL", "ftp://speech.example"}}, "tok\n");
  none.CloseInput();
  EXPECT_EQ(none.Wait(), 1);
  EXPECT_EQ(none.Stderr(),
            "velk-feishu: velk-feishu is a plugin the host runs: velk plugin install, then velk plugin enable feishu\n");
}

TEST_F(PluginTest, WithoutCredentialsTheStatusAsksForThem) {
  host.SetSetting("app_secret", "");
  auto p = start();
  EXPECT_FALSE(waitStatus("请设置 app_id 和 app_secret").empty()) << p->Log();
  EXPECT_EQ(feishu.Connections(), 0u);
  // Setting the secret starts a pass with credentials.
  host.SetSetting("app_secret", "secret-xyz");
  push(R"({"plugins":2})");
  EXPECT_TRUE(feishu.WaitConnections(1)) << p->Log();
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(PluginTest, PairsCarriesMessagesAndRefusesOthers) {
  auto p = start();
  bind(*p);
  EXPECT_FALSE(waitStatus("已绑定飞书用户 (bound to Feishu user) ou_me").empty()) << p->Log();

  // The bound person's text becomes one INPUT operation with ids derived from the account and the
  // Feishu message id; a second delivery once it is handled (out of the inbox journal, which would
  // only acknowledge it) makes the same operation.
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_2", "hello secretary"));
  ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 1)) << p->Log();
  ASSERT_TRUE(testsupport::Eventually("the journal emptied", [&] {
    std::error_code ec;
    return std::filesystem::file_size(host.Self().state_dir + "/inbox.journal", ec) == 0 && !ec;
  }));
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_2", "hello secretary"));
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

  feishu.PushEvent(e2e::MessageEvent("ou_other", "om_3", "let me in"));
  EXPECT_TRUE(waitSent("此机器人只服务已绑定的人")) << p->Log();
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_4", "", "image"));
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
  push(R"({"plugins":2})");
  ASSERT_TRUE(host.WaitRequests("plugin", "GetPluginSelf", 2));
  host.SetSetting("workbench_url", "https://w.example/");
  push(R"({"plugins":3})");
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

// ---- nothing received is lost

namespace {

// The texts the host's INPUT operations carried, each once, in the order they first arrived.
std::vector<std::string> inputs(const fakehost::FakeHost& host) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& r : host.Requests("sessions", "SendSessionOp"))
    if (auto t = r.Decode<api::SendSessionOpRequest>().GetText(); seen.insert(t).second) out.push_back(t);
  return out;
}

// burst sends n messages of the bound person at once and waits until Feishu has every
// acknowledgement; it gives their texts in order.
std::vector<std::string> burst(fakefeishu::FakeFeishu& feishu, int n) {
  std::vector<std::string> texts;
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < n; ++i) {
    texts.push_back("burst " + std::to_string(i));
    seqs.push_back(feishu.PushEvent(e2e::MessageEvent("ou_me", "om_b" + std::to_string(i), texts.back())));
  }
  for (auto seq : seqs) EXPECT_TRUE(feishu.WaitAck(seq, 30s)) << "not acknowledged: " << seq;
  return texts;
}

enum class Stop { Terminate, Kill, SettingChange };

class StopTest : public PluginTest, public ::testing::WithParamInterface<Stop> {};

}  // namespace

// A slow host and a burst, then the plugin stops before it has handled most of it: every message
// reaches the host after the restart (or in the next pass), once and in the order sent.
TEST_P(StopTest, EveryAcknowledgedMessageReachesTheHostOnceInOrder) {
  api::GetAccountSecretaryResult sec;
  sec.host = "dev-1";
  sec.online = true;
  sec.session = "sec-1";
  host.On("devices", "GetAccountSecretary", [sec](const fakehost::Request&) {
    std::this_thread::sleep_for(300ms);  // the host's own pace, not a wait of the test
    return fakehost::Reply::Of(sec);
  });
  auto p = start();
  bind(*p);
  auto want = burst(feishu, 30);
  ASSERT_LT(inputs(host).size(), want.size()) << "acknowledged long before handled";
  switch (GetParam()) {
    case Stop::Terminate:
      p->Signal(SIGTERM);
      ASSERT_EQ(p->Wait(), 0) << p->Log();
      p = start();
      break;
    case Stop::Kill:
      p->Signal(SIGKILL);
      (void)p->Wait();
      p = start();
      break;
    case Stop::SettingChange:
      host.SetSetting("workbench_url", "https://w.example/");
      push(R"({"plugins":2})");
      ASSERT_TRUE(p->WaitLog("velk-feishu runs", 20s, 2)) << p->Log();
      break;
  }
  ASSERT_TRUE(testsupport::Eventually("every message at the host", [&] { return inputs(host).size() >= want.size(); },
                                      60s))
      << p->Log();
  EXPECT_EQ(inputs(host), want);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTest, ::testing::Values(Stop::Terminate, Stop::Kill, Stop::SettingChange));

TEST_F(PluginTest, ABurstOfFiveHundredIsTakenWholeAndInOrder) {
  auto p = start();
  bind(*p);
  auto want = burst(feishu, 500);
  ASSERT_TRUE(testsupport::Eventually("every message at the host", [&] { return inputs(host).size() >= want.size(); },
                                      120s))
      << p->Log();
  EXPECT_EQ(inputs(host), want);
  EXPECT_EQ(p->Log().find("deliver again"), std::string::npos) << "none refused";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// A stranger guessing every few hundred milliseconds neither changes the code nor keeps the owner
// from binding with the one the status line shows.
TEST_F(PluginTest, AStrangersGuessesDoNotKeepTheOwnerFromPairing) {
  auto p = start();
  ASSERT_TRUE(feishu.WaitConnections(1)) << p->Log();
  const std::string code = e2e::PairingCode(host, 20s);
  ASSERT_FALSE(code.empty()) << p->Log();
  std::atomic<bool> guessing{true};
  std::thread stranger([&] {
    for (int i = 0; guessing; ++i) {
      feishu.PushEvent(e2e::MessageEvent("ou_stranger", "om_g" + std::to_string(i), "WXYZ-2345"));
      std::this_thread::sleep_for(200ms);  // the stranger's pace
    }
  });
  auto wrongReplies = [&] {
    std::size_t n = 0;
    for (auto& t : sentTexts()) n += t.starts_with("未绑定:不是");
    return n;
  };
  EXPECT_TRUE(testsupport::Eventually("the stranger locked out", [&] { return wrongReplies() >= 5; }, 30s));
  EXPECT_TRUE(testsupport::Never("an answer to a locked-out try", [&] { return wrongReplies() > 5; }, 1s));
  EXPECT_EQ(e2e::PairingCode(host), code) << "the code stays";
  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code));
  EXPECT_TRUE(waitSent("已绑定到你的 velk 账号")) << p->Log();
  guessing = false;
  stranger.join();
  EXPECT_FALSE(waitStatus("已绑定飞书用户 (bound to Feishu user) ou_me").empty());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// ---- voice

class VoiceTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    host.SetSetting("dashscope_api_key", "sk-e2e");
  }
  std::string voiceFile() { return host.Self().state_dir + "/voice.json"; }
  std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The audio messages created, and the file keys the uploads gave.
  std::vector<fakefeishu::Call> audio() {
    std::vector<fakefeishu::Call> out;
    for (auto& c : feishu.Calls("create"))
      if (c.body.find("\"msg_type\":\"audio\"") != std::string::npos) out.push_back(c);
    return out;
  }
  int posts(const std::string& part) {
    int n = 0;
    for (auto& b : interactive(feishu)) n += b.find(part) != std::string::npos;
    return n;
  }
  // wake pushes host events until the follow loop has read the conversation again.
  void wake() {
    std::size_t n = host.Count("sessions", "ListSessionCopyMessages");
    ASSERT_TRUE(testsupport::Eventually("a follow pass", [&] {
      host.Push(R"({"status":1})");
      return host.WaitRequests("sessions", "ListSessionCopyMessages", n + 1, 100ms);
    }));
  }
};

// Voice beside the text: the ended turn's reply is shown and read aloud; the audio is uploaded and
// then sent under the reply's key; read receipts count; a restart keeps the month's spending.
TEST_F(VoiceTest, TheEndedTurnsReplyIsReadAloudBesideTheText) {
  host.SetVoiceSettings({{"voice.feishu", "true"}});
  e2e::Conversation convo(host);
  std::string block;
  for (int i = 0; i < 10; ++i) block += "<s>第" + std::to_string(i) + "件事已经处理完毕。</s>";
  convo.reply("m1", "详细的表格在这里。\n<spoken>" + block + "</spoken>");
  std::string spent;
  {
    auto p = start();
    bind(*p);
    EXPECT_FALSE(waitStatus("ou_me · 语音开 · 本月 0.00 元 / 上限 300 元").empty()) << p->Log();
    wake();
    ASSERT_TRUE(testsupport::Eventually("the audio message", [&] { return !audio().empty(); })) << p->Log();
    auto sent = audio();
    ASSERT_EQ(sent.size(), 1u);
    auto doc = base::JsonDoc::Parse(sent[0].body);
    EXPECT_EQ(base::MemberString(doc->root(), "receive_id"), "ou_me");
    EXPECT_EQ(base::MemberString(doc->root(), "uuid"), voice::Derive({"audio", "m1", "0"}));
    auto uploads = feishu.Calls("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].Form()["file"].starts_with("OggS")) << "Ogg/Opus made by ffmpeg";
    auto content = base::JsonDoc::Parse(base::MemberString(doc->root(), "content"));
    EXPECT_TRUE(base::MemberString(content->root(), "file_key").starts_with("file_")) << "the upload's key";
    ASSERT_EQ(interactive(feishu).size(), 1u);
    EXPECT_EQ(posts("详细的表格在这里。"), 1);
    EXPECT_EQ(posts("spoken"), 0) << "the cards leave the spoken block out";
    auto said = dashscope.Speech().Connections();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].Header("Authorization"), "Bearer sk-e2e");
    auto task = base::JsonDoc::Parse(said[0].commands.at(1).payload);
    ASSERT_TRUE(task);
    EXPECT_EQ(base::MemberString(*base::Member(task->root(), "input"), "text"), "<speak>" + block + "</speak>");
    EXPECT_TRUE(p->WaitLog("msg=\"reply read\" segments=1 rewritten=false")) << p->Log();

    ASSERT_TRUE(testsupport::Eventually("one unread", [&] { return slurp(voiceFile()).contains(R"("unread":1)"); }));
    feishu.PushEvent(R"({"schema":"2.0","header":{"event_type":"im.message.message_read_v1","tenant_key":"tk"},)"
                     R"("event":{"reader":{"reader_id":{"open_id":"ou_me"}},"message_id_list":["om_a"]}})");
    EXPECT_TRUE(testsupport::Eventually("read", [&] { return slurp(voiceFile()).contains(R"("unread":0)"); }));

    auto json = base::JsonDoc::Parse(slurp(voiceFile()));
    ASSERT_TRUE(json);
    double yuan = base::Member(json->root(), "spent")->get_double().value_unsafe();
    EXPECT_GT(yuan, 0.005) << "the reading was paid for";
    spent = fmt::format("本月 {:.2f} 元", yuan);
    EXPECT_FALSE(waitStatus(spent).empty());
    p->CloseInput();
    ASSERT_EQ(p->Wait(), 0);
  }
  std::size_t before = host.Statuses().size();
  auto again = start();
  std::string next;
  ASSERT_TRUE(testsupport::Eventually("the next run's bound status", [&] {
    auto st = host.Statuses();
    for (std::size_t i = before; i < st.size() && next.empty(); ++i)
      if (st[i].starts_with("已绑定")) next = st[i];
    return !next.empty();
  })) << again->Log();
  EXPECT_EQ(next, "已绑定飞书用户 (bound to Feishu user) ou_me · 语音开 · " + spent + " / 上限 300 元");
  again->CloseInput();
  EXPECT_EQ(again->Wait(), 0);
  EXPECT_EQ(audio().size(), 1u) << "read once";
}

// Voice in place of the text: only the audio goes out, and "文字" brings the text as cards without
// reaching the secretary.
TEST_F(VoiceTest, VoiceOnlyWithholdsTheTextUntilThePersonAsks) {
  host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.output", "voice_only"}});
  e2e::Conversation convo(host);
  convo.reply("m1", "好的，明天见。");
  auto p = start();
  bind(*p);
  wake();
  ASSERT_TRUE(testsupport::Eventually("the audio message", [&] { return !audio().empty(); })) << p->Log();
  ASSERT_TRUE(testsupport::Eventually("the text withheld", [&] {
    return slurp(host.Self().state_dir + "/state.json").contains(R"("Withheld")");
  })) << slurp(host.Self().state_dir + "/state.json") << p->Log();
  EXPECT_TRUE(interactive(feishu).empty());

  feishu.PushEvent(e2e::MessageEvent("ou_me", "om_ask", "「文字」！"));
  ASSERT_TRUE(testsupport::Eventually("the card", [&] { return !interactive(feishu).empty(); })) << p->Log();
  EXPECT_NE(interactive(feishu)[0].find("\"uuid\":\"" + feishu::derive({"withheld", "m1", "0"}) + "\""),
            std::string::npos);
  EXPECT_EQ(posts("好的，明天见。"), 1);
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

// A reply that would pass the cap is not read: voice goes off at the host, the person is told once,
// the reply is shown, and replies after it are shown at once.
TEST_F(VoiceTest, ReachingTheCapSwitchesVoiceOffOnce) {
  host.SetVoiceSettings({{"voice.feishu", "true"},
                         {"voice.output", "voice_only"},
                         {"voice.feishu_monthly_cap", "0.0001"},
                         {"voice.feishu_reserve", "0"}});
  e2e::Conversation convo(host);
  convo.reply("m1", "好的，明天见。");
  auto p = start();
  bind(*p);
  EXPECT_FALSE(waitStatus("· 语音开 · 本月 0.00 元 / 上限 0 元").empty()) << p->Log();
  wake();
  ASSERT_TRUE(host.WaitRequests("voice", "SwitchVoiceOff", 1)) << p->Log();
  ASSERT_TRUE(waitSent("本月语音已花 0.0 元，快到 0 元上限，这条没念，语音已自动关闭。下个月 1 日起可以再开。"));
  ASSERT_TRUE(testsupport::Eventually("the reply shown", [&] { return posts("好的，明天见。") == 1; })) << p->Log();
  EXPECT_EQ(host.VoiceSettings()["voice.feishu"], "false");
  EXPECT_FALSE(waitStatus("· 语音关 · 本月 0.00 元 / 上限 0 元 · 到上限自动关 ").empty()) << p->Log();

  // The host tells of its change; the next reply is shown at once and nothing more is said.
  push(R"({"account":{"live":true,"marks":{"settings":5},"moved":{"settings":{"keys":["voice.feishu"]}}}})");
  convo.reply("m2", "还有一件事。");
  wake();
  ASSERT_TRUE(testsupport::Eventually("the second reply", [&] { return posts("还有一件事。") == 1; })) << p->Log();
  EXPECT_TRUE(audio().empty());
  EXPECT_TRUE(dashscope.Speech().Connections().empty()) << "nothing was synthesised";
  EXPECT_EQ(host.Count("voice", "SwitchVoiceOff"), 1u);
  int notices = 0;
  for (auto& t : sentTexts()) notices += t.starts_with("本月语音已花");
  EXPECT_EQ(notices, 1);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

// ---- voice within bounds

// A speech provider address that cannot be used costs voice for the run, never the text: the
// status line and an ERROR record say why.
TEST_F(VoiceTest, ABadSpeechProviderAddressCostsOnlyVoice) {
  host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.output", "voice_only"}});
  e2e::Conversation convo(host);
  convo.reply("m1", "好的，明天见。");
  e2e::Plugin p(VELK_FEISHU_BINARY,
                {{"VELK_SOCKET", host.SocketPath()},
                 {"FEISHU_OPEN_BASE_URL", feishu.BaseURL() + "/"},
                 {"DASHSCOPE_BASE_URL", "ftp://speech.example"}},
                "token-1\n");
  bind(p);
  EXPECT_FALSE(
      waitStatus("ou_me · 语音不可用 (voice unavailable): DASHSCOPE_BASE_URL: not an http or https address").empty())
      << p.Log();
  EXPECT_TRUE(p.WaitLog(R"(level=ERROR msg="voice is off for this run" error="DASHSCOPE_BASE_URL: )")) << p.Log();
  wake();
  ASSERT_TRUE(testsupport::Eventually("the reply shown", [&] { return posts("好的，明天见。") == 1; })) << p.Log();
  EXPECT_TRUE(audio().empty());
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

// A start over the cap whose switch-off at the host fails: voice goes off and the person is told
// once, not again when the watcher's first stream reads the same settings.
TEST_F(VoiceTest, ACappedStartTellsThePersonOnce) {
  host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.feishu_monthly_cap", "1"}, {"voice.feishu_reserve", "0"}});
  {
    auto p = start();
    bind(*p);
    ASSERT_TRUE(testsupport::Eventually("voice.json", [&] { return slurp(voiceFile()).contains(R"("spent":0,)"); }));
    p->CloseInput();
    ASSERT_EQ(p->Wait(), 0);
  }
  std::string saved = slurp(voiceFile());
  std::ofstream(voiceFile()) << saved.replace(saved.find(R"("spent":0,)"), 10, R"("spent":2,)");
  host.On("voice", "SwitchVoiceOff", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  std::size_t selfs = host.Count("plugin", "GetPluginSelf"), streams = host.OpenStreams();
  auto p = start();
  ASSERT_TRUE(waitSent("本月语音已花 2.0 元，到了 1 元上限附近，语音开不了，已关闭。")) << p->Log();
  // The plugin reads its record when the pass starts, when the watcher's stream opens (after its
  // look at the voice settings) and for this event, which the watcher takes after that look.
  ASSERT_TRUE(host.WaitStreams(streams + 1));
  host.Push(R"({"plugins":2})");
  ASSERT_TRUE(host.WaitRequests("plugin", "GetPluginSelf", selfs + 3)) << p->Log();
  int notices = 0;
  for (auto& t : sentTexts()) notices += t.starts_with("本月语音已花");
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(host.Count("voice", "SwitchVoiceOff"), 1u);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

// A hostile speech service: endless audio, audio past what the text needs, an MP3 far longer than
// any reading. Each costs only that reply's voice: its text goes out, nothing is uploaded, the
// next reply is read as ever, and the plugin's memory stays far from what the service sent.
TEST_F(VoiceTest, AHostileSpeechServiceCostsOnlyThatReplysVoice) {
  host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.output", "voice_only"}});
  // 8 kbit/s frames: 1,000 bytes a second, so the least bound of any text holds more than half an hour.
  fakespeech::FrameShape slow;
  slow.bitrate = 1;
  slow.rate = 2;
  std::string halfHour;
  while (halfHour.size() < voice::kAudioFloor - 1000) halfHour += fakespeech::MP3Frame(slow);
  auto speaking = [](std::vector<fakespeech::Out> outs) {
    fakespeech::Script s;
    s.onFinish = std::move(outs);
    return s;
  };
  struct {
    const char* name;
    fakespeech::Script script;
  } cases[] = {
      {"endless audio", speaking({fakespeech::Out::Endless(std::string(1 << 20, 'a'))})},
      {"audio over the bound", speaking({fakespeech::Out::Audio(std::string(4 << 20, 'a')), fakespeech::Out::Finished()})},
      {"a very long MP3", speaking({fakespeech::Out::Audio(halfHour), fakespeech::Out::Finished()})},
  };
  for (auto& c : cases) dashscope.Speech().Push(c.script);
  e2e::Conversation convo(host);
  auto p = start();
  bind(*p);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "m" + std::to_string(i + 1), text = "第" + std::to_string(i + 1) + "条：你好";
    convo.reply(id, text);
    wake();
    ASSERT_TRUE(testsupport::Eventually(cases[i].name, [&] { return posts(text) == 1; })) << p->Log();
  }
  EXPECT_TRUE(audio().empty());
  EXPECT_TRUE(feishu.Calls("upload").empty()) << "nothing too long was uploaded";
  EXPECT_TRUE(p->WaitLog("tts: more than", 1s, 2)) << p->Log();
  EXPECT_TRUE(p->WaitLog("longer than any reading", 1s)) << p->Log();

  convo.reply("m4", "好的，明天见。");
  wake();
  ASSERT_TRUE(testsupport::Eventually("the next reply read", [&] { return audio().size() == 1; })) << p->Log();
  // Peak memory, far from the gigabytes the service sent: a fault catch, not a measure (that is
  // bench/voicebridge's).
  std::ifstream status("/proc/" + std::to_string(p->pid()) + "/status");
  long peakKB = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peakKB = std::stol(line.substr(6));
  EXPECT_GT(peakKB, 0);
  EXPECT_LT(peakKB, 256 << 10) << "kB at the peak";
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
