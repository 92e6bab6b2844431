// A whole pass: Run with its tasks against the fake host and the fake Feishu, beside the pass's
// watcher, and the supervisor's passes.
#include "plugins/feishu/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "plugins/feishu/supervisor.h"
#include "plugins/feishu/watcher.h"
#include "testing/bridge/fixture.h"
#include "testing/support/tempdir.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kFirstStatus = "正在连接飞书长连接…(Opening the long connection to Feishu…)";

class RunnerTest : public BridgeFixture {
 protected:
  void bind(std::string appID = "cli_app") {
    ASSERT_OK(store->Update([&](Data& d) {
      d.Binding = Binding{appID, "tk", "ou_me", "oc_1", "", std::nullopt};
      d.Epoch = 3;
    }));
  }
  std::unique_ptr<Runner> runner(SetupChecks::Check setup = {}) {
    return std::make_unique<Runner>(
        velk, *store, *channel, clock, log,
        Runner::Options{.Tick = 30s, .Workbench = "https://velk.example/w", .Setup = std::move(setup)});
  }
  std::size_t count(std::string_view what) { return logged(what).size(); }
  Card card(const std::string& key) {
    auto d = store->Read();
    auto it = d->Cards.find(key);
    return it == d->Cards.end() ? Card{} : it->second;
  }
};

TEST_F(RunnerTest, RunDropsABindingOfAnotherApp) {
  bind("cli_old");
  ASSERT_OK(store->Update([](Data& d) {
    d.Binding->MessageID = "om";
    d.Epoch = 4;
    d.Replies.Session = "sec-1";
    d.Replies.Messages = 9;
    d.Cards["s/r"] = Card{};
    d.Turns.Session = "sec-1";
    d.Withheld = Withheld{"m", "t"};
  }));
  auto r = runner();
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 1));
  cancel();
  run.join();
  auto d = store->Read();
  ASSERT_OK(d);
  EXPECT_FALSE(d->Binding);
  EXPECT_EQ(d->Epoch, 5);
  EXPECT_TRUE(d->Cards.empty());
  EXPECT_TRUE(d->Turns.Session.empty());
  EXPECT_FALSE(d->Withheld);
  EXPECT_EQ(d->Replies.Messages, 9) << "the cursor stays until the next binding";
  // The fake host notes a request before its handler notes the status, so the status may come later.
  ASSERT_TRUE(testsupport::Eventually("the status noted", [&] { return !host.Statuses().empty(); }));
  EXPECT_NE(host.Statuses().back().find("未绑定"), std::string::npos);
}

// The real check in a running pass: connecting at first, the probes once the link is up.
TEST_F(RunnerTest, TheStatusFollowsTheLongConnection) {
  bind();
  auto r = runner([this](const base::Context& c) { return channel->Setup(c); });
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  ASSERT_TRUE(feishu.WaitCalls("update", 1));  // the second probe ran: the link went up
  EXPECT_TRUE(testsupport::Eventually("the bound status", [&] { return host.Statuses().size() >= 2; }));
  cancel();
  run.join();
  auto statuses = host.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], kFirstStatus);
  EXPECT_EQ(statuses[1], "已绑定飞书用户 (bound to Feishu user) ou_me");
}

api::HeldRequest permission(api::HeldRequestState state) { return fakehost::Permission("r1", state); }

// The whole road: a host event, the card, the bound person's press in Feishu, the close.
TEST_F(RunnerTest, AHeldRequestBecomesACardThatIsAnsweredAndCloses) {
  bind();
  std::mutex hm;
  api::HeldRequest held = permission(api::HeldRequestState::OPEN);
  host.On("sessions", "ListSessionCopyRequests", [&](const fakehost::Request&) {
    std::lock_guard l(hm);
    api::ListSessionCopyRequestsResult res;
    res.items = std::vector<api::HeldRequest>{held};
    return fakehost::Reply::Of(res);
  });
  auto needsYou = [&] {
    api::HostEvent ev;
    api::WaitSessionsResult s;
    api::SessionStatusItem item;
    item.id = "s1";
    item.status = api::SessionStatus::NEEDS_YOU;
    s.items = std::vector<api::SessionStatusItem>{item};
    ev.sessions = std::move(s);
    host.Push(ev);
  };
  auto r = runner();
  Watcher watcher(velk, log, r->wake(), [&](const std::string& session) { r->needs(session); });
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  std::thread watching([&, p = pass] {
    watcher.watch(
        p, [] {}, [] {});
  });
  ASSERT_TRUE(host.WaitStreams(1));
  ASSERT_TRUE(feishu.WaitConnections(1));

  needsYou();  // no tick has passed: the event alone brings the card
  ASSERT_TRUE(feishu.WaitCalls("create", 1));
  std::string sent = content(feishu.Calls("create")[0]);
  EXPECT_NE(sent.find("允许 Allow"), std::string::npos);
  EXPECT_NE(sent.find("拒绝 Deny"), std::string::npos);
  ASSERT_TRUE(testsupport::Eventually("the card stored", [&] { return !card("s1/r1").Message.empty(); }));

  std::string event = R"({"schema":"2.0","header":{"event_type":"card.action.trigger","tenant_key":"tk"},)"
                      R"("event":{"operator":{"open_id":"ou_me"},"action":{"value":{"k":"s1/r1","c":"0","e":"3"}}}})";
  auto ack = feishu.WaitAck(feishu.PushEvent(event, fakefeishu::PushOptions{"card", 1, {}}));
  ASSERT_TRUE(ack);
  auto doc = base::JsonDoc::Parse(ack->payload);
  EXPECT_EQ(base::MemberString(doc->root(), "data"),
            openplatform::Base64(R"x({"toast":{"type":"info","content":"已提交:允许 Allow。(Sent: 允许 Allow.)"}})x"));
  std::string opID = card("s1/r1").Op;
  ASSERT_FALSE(opID.empty());

  auto op = *host.Op(opID);
  op.state = api::SessionOpState::SUCCEEDED;
  host.AddOp(op);
  {
    std::lock_guard l(hm);
    held = permission(api::HeldRequestState::ANSWERED);
    held.answer_choice = "allow";
  }
  needsYou();
  ASSERT_TRUE(feishu.WaitCalls("update", 1));
  std::string closed = content(feishu.Calls("update")[0]);
  EXPECT_NE(closed.find("已在飞书回答:允许 Allow。(Answered here: 允许 Allow.)"), std::string::npos);
  EXPECT_NE(closed.find(R"("template":"green")"), std::string::npos);
  EXPECT_EQ(closed.find("button"), std::string::npos);

  cancel();
  run.join();
  watching.join();
  EXPECT_EQ(feishu.Count("create"), 1u);
}

std::string messageEvent(const std::string& messageID, const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","tenant_key":"tk"},"event":{"sender":)"
         R"({"sender_id":{"open_id":"ou_me"},"sender_type":"user"},"message":{"message_id":")" +
         messageID + R"(","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":)" +
         base::JsonString(R"({"text":)" + base::JsonString(text) + "}") + "}}}";
}

// Feishu does not deliver an acknowledged event again: a message is acknowledged once it is in the
// journal, whatever the host does, and the journal outlives the pass.
TEST_F(RunnerTest, MessagesAreAcknowledgedOnceJournalledAndReachTheHostInOrderInTheNextPass) {
  bind();
  host.Next("sessions", "SendSessionOp", fakehost::Reply::Stall());
  {
    auto r = runner();
    auto [pass, cancel] = base::WithCancel(ctx);
    std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
    ASSERT_TRUE(feishu.WaitConnections(1));
    auto first = feishu.PushEvent(messageEvent("om_1", "first"));
    auto second = feishu.PushEvent(messageEvent("om_2", "second"));
    ASSERT_TRUE(host.WaitHeld(1));
    EXPECT_TRUE(feishu.WaitAck(first)) << "while the host holds it";
    EXPECT_TRUE(feishu.WaitAck(second));
    cancel();  // the pass ends with both unhandled
    host.ReleaseStalls();
    run.join();
  }
  auto r = runner();
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  std::vector<std::string> texts;
  ASSERT_TRUE(testsupport::Eventually("both taken", [&] {
    texts.clear();
    for (auto& op : host.Requests("sessions", "SendSessionOp"))
      if (auto t = op.Decode<api::SendSessionOpRequest>().GetText(); texts.empty() || texts.back() != t)
        texts.push_back(t);
    return texts.size() >= 2;
  }));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(testsupport::Eventually("the journal emptied", [&] {
    std::ifstream in(store->dir() + "/inbox.journal");
    return in.peek() == std::ifstream::traits_type::eof();
  }));
  cancel();
  run.join();
}

// While the state folder cannot be written, the status line says so, no message is acknowledged and
// nothing is posted; once writes work again, what waited goes out once.
TEST_F(RunnerTest, AnUnwritableStateHoldsEverythingBackUntilItCanBeWrittenAgain) {
  bind();
  api::Message reply;
  reply.id = "m1";
  reply.author = api::MessageAuthor::AGENT;
  reply.text = "the reply";
  reply.final = true;
  reply.turn_id = "t1";
  reply.seq = 1;
  host.On("sessions", "ListSessionCopyMessages", [&](const fakehost::Request& q) {
    api::ListSessionCopyMessagesResult page;
    page.items.emplace();
    if (q.QueryValue("latest") != "true" && (q.QueryValue("after").empty() || q.QueryValue("after") == "0"))
      page.items->push_back(reply);
    return fakehost::Reply::Of(page);
  });
  std::unique_ptr<Runner> r;
  // followPass wakes the follow loop until it has run once more (the test clock stays: requests
  // in flight time out on it).
  auto followPass = [&] {
    const std::size_t n = host.Count("devices", "GetAccountSecretary");
    return testsupport::Eventually("a follow pass", [&] {
      r->wake().Send();
      return host.Count("devices", "GetAccountSecretary") > n;
    });
  };
  ASSERT_OK(store->Update([](Data& d) { d.Replies = Replies{{"dev-1", "sec-1", 0}, {}}; }));
  store = std::make_unique<State>(store->dir());  // a new pass's, as after a restart: it has written nothing
  std::atomic<bool> full{true};
  store->onStep([&](std::string_view) {
    return full ? base::Error::New("write state.json.new: no space left on device") : base::Error();
  });

  r = runner();
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  ASSERT_TRUE(feishu.WaitConnections(1));
  auto stopped = [&] {
    for (auto& s : host.Statuses())
      if (s == "状态无法保存 (state cannot be saved): state.json: no space left on device")
        return true;
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually("the status names the failure", stopped))
      << testing::PrintToString(host.Statuses());
  auto msg = feishu.PushEvent(messageEvent("om_1", "hello"));
  EXPECT_FALSE(feishu.WaitAck(msg, 300ms)) << "not journalled, so not acknowledged";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(followPass());
  // Not even the pass's first post: its record could not follow it, and the next pass would post it again.
  EXPECT_EQ(feishu.Count("create"), 0u) << "not posted before the folder was tested";
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);

  const std::size_t whileFull = feishu.Count("create");
  full = false;
  auto again = feishu.PushEvent(messageEvent("om_1", "hello"));  // Feishu delivers it again
  ASSERT_TRUE(feishu.WaitAck(again));
  ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 1));
  ASSERT_TRUE(testsupport::Eventually("the reply posted and recorded", [&] {
    r->wake().Send();
    return wasSent(store->Read()->Replies, "m1");
  }));
  ASSERT_TRUE(testsupport::Eventually("the bound status", [&] {
    return host.Statuses().back().starts_with("已绑定飞书用户");
  }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(followPass());
  auto creates = feishu.Calls("create");
  EXPECT_EQ(creates.size(), whileFull + 1) << "posted once more after the recovery, and no more";
  std::set<std::string> uuids;
  for (auto& c : creates) uuids.insert(base::MemberString(base::JsonDoc::Parse(c.body)->root(), "uuid"));
  EXPECT_EQ(uuids.size(), 1u) << "a repeat carries the first post's key, which Feishu drops";
  cancel();
  run.join();
}

// Where the file system refuses to lock the folder itself, the lock file alone keeps a second
// velk-feishu out, and only while it keeps its name: the status line says so, and the pass ends
// once it is gone, at its next write (which it does not make) or within seconds.
TEST_F(RunnerTest, APassHeldByItsLockFileAloneEndsOnceThatFileIsGone) {
  bind();
  for (bool byWrite : {true, false}) {
    SCOPED_TRACE(byWrite ? "at a write" : "in time");
    State folder(store->dir(), log);  // a new pass's
    folder.onFolderLock([](int, int) {
      errno = ENOLCK;
      return -1;
    });
    auto unlock = folder.Lock();
    ASSERT_TRUE(unlock) << unlock.error().Text();
    const std::size_t connections = feishu.Connections(), said = count("is no longer this velk-feishu's");
    auto r = std::make_unique<Runner>(velk, folder, *channel, clock, log, Runner::Options{.Tick = 30s});
    auto [pass, cancel] = base::WithCancel(ctx);
    std::atomic<bool> ended{false};
    std::thread run([&, p = pass] {
      EXPECT_OK(r->Run(p));
      ended = true;
    });
    ASSERT_TRUE(testsupport::Eventually("the weaker lock in the status line", [&] {
      auto all = host.Statuses();
      return !all.empty() && all.back() == "已绑定飞书用户 (bound to Feishu user) ou_me · "
                                           "状态文件夹仅由锁文件锁定 (the state folder is locked by its lock file only)";
    })) << testing::PrintToString(host.Statuses());
    ASSERT_TRUE(feishu.WaitConnections(connections + 1));

    ASSERT_TRUE(fs::remove(store->dir() + "/lock"));
    if (byWrite) {
      auto msg = feishu.PushEvent(messageEvent("om_late", "after the lock went"));
      EXPECT_FALSE(feishu.WaitAck(msg, 300ms)) << "not journalled, so not acknowledged";
    } else {
      EXPECT_TRUE(testsupport::Eventually("the pass ends", [&] {
        clock.Advance(1s);
        return ended.load();
      }));
    }
    ASSERT_TRUE(testsupport::Eventually("the pass ends", [&] { return ended.load(); }));
    run.join();
    EXPECT_EQ(count("is no longer this velk-feishu's"), said + 1);
    EXPECT_NE(host.Statuses().back().find("(the lock file was removed or replaced: stopped)"), std::string::npos)
        << host.Statuses().back();
    EXPECT_EQ(testsupport::FileText(store->dir() + "/inbox.journal").find("after the lock went"), std::string::npos);
  }
}

std::string readEvent(const std::string& reader) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.message_read_v1","tenant_key":"tk"},)"
         R"("event":{"reader":{"reader_id":{"open_id":")" +
         reader + R"("},"read_time":"1"},"message_id_list":["om_a"]}})";
}

// A pass with voice: the voice part of the status line, read receipts from Feishu, and the voice
// tick loop's idle switch-off, at the host and told to the person.
TEST_F(RunnerTest, AVoicePassTakesReadReceiptsAndSwitchesOffWhenIdle) {
  bind();
  std::string file = host.Dir() + "/state/voice.json";
  // Voice was on, and its last reply came an hour ago.
  std::ofstream(file) << R"({"month":"","spent":0,"since":")" + base::FormatUTCNano(clock.Now() - 1h) +
                             R"(","was_on":true,"unread":2})";
  auto slurp = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  fakedashscope::FakeDashScope dashscope;
  auto r = std::make_unique<Runner>(velk, *store, *channel, clock, log,
                                    Runner::Options{.Tick = 30s, .Speech = std::make_unique<SpokenSpeech>()});
  r->newVoice(host.Dir() + "/state", "sk-test", *dashscopeAt(dashscope.BaseURL()));
  r->applyVoice(ctx, {{"voice.feishu", "true"}, {"voice.feishu_idle_off", "0"}});
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_OK(r->Run(p)); });
  [&] {
    ASSERT_TRUE(feishu.WaitConnections(1));
    ASSERT_TRUE(testsupport::Eventually("the first status", [&] { return !host.Statuses().empty(); }));
    EXPECT_EQ(host.Statuses()[0], "已绑定飞书用户 (bound to Feishu user) ou_me · 语音开 · 本月 0.00 元 / 上限 300 元");

    ASSERT_TRUE(feishu.WaitAck(feishu.PushEvent(readEvent("ou_other"))));
    ASSERT_TRUE(feishu.WaitAck(feishu.PushEvent(readEvent("ou_me"))));
    EXPECT_TRUE(testsupport::Eventually("the read counted", [&] { return slurp().contains(R"("unread":0)"); }));

    // An idle limit of an hour, as the watcher applies it: the next tick switches voice off. The
    // clock moves once only, so that no Feishu request in flight outlives its deadline.
    r->applyVoice(ctx, {{"voice.feishu", "true"}, {"voice.feishu_idle_off", "1h"}});
    EXPECT_EQ(host.Count("voice", "SwitchVoiceOff"), 0u);
    clock.Advance(30s);
    ASSERT_TRUE(host.WaitRequests("voice", "SwitchVoiceOff", 1));
    EXPECT_TRUE(testsupport::Eventually("the notice", [&] {
      for (const auto& c : feishu.Calls("create"))
        if (c.body.contains("1 小时没有新回复，语音已自动关闭。")) return true;
      return false;
    })) << testing::PrintToString(logged("notice"));
    r->wake().Send();  // a follow pass reports the status line
    EXPECT_TRUE(testsupport::Eventually("the off status", [&] {
      return host.Statuses().back().starts_with(
          "已绑定飞书用户 (bound to Feishu user) ou_me · 语音关 · 本月 0.00 元 / 上限 300 元 · 无新回复自动关 ");
    })) << host.Statuses().back();
  }();
  cancel();
  run.join();
  EXPECT_EQ(host.Count("voice", "SwitchVoiceOff"), 1u) << "once";
}

// In the supervisor: the speech key gives the pass a voice controller, the account's voice settings
// are applied at the start and again when they change, and a pass without the key has none.
TEST_F(RunnerTest, TheSupervisorSetsUpVoiceAndFollowsTheAccountsSettings) {
  bind();
  fakedashscope::FakeDashScope dashscope;
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  host.SetSetting("dashscope_api_key", "sk-test");
  host.SetVoiceSettings({{"voice.feishu", "true"}});
  auto [run, cancel] = base::WithCancel(ctx);
  auto at = *dashscopeAt(dashscope.BaseURL());
  std::thread serve([&, r = run] { EXPECT_OK(Serve(r, velk, log, feishu.BaseURL(), at)); });
  auto shows = [&](const std::string& part) {
    return testsupport::Eventually("a status with " + part, [&] {
      auto st = host.Statuses();
      return !st.empty() && st.back() == "已绑定飞书用户 (bound to Feishu user) ou_me · " + part;
    });
  };
  EXPECT_TRUE(shows("语音开 · 本月 0.00 元 / 上限 300 元"));
  EXPECT_TRUE(host.WaitStreams(1));

  host.SetVoiceSettings({{"voice.feishu", "false"}, {"voice.feishu_monthly_cap", "50"}});
  host.Push(R"({"account":{"live":true,"marks":{"settings":2},"moved":{"settings":{"keys":["voice.feishu"]}}}})");
  EXPECT_TRUE(shows("语音关 · 本月 0.00 元 / 上限 50 元"));

  host.SetVoiceSettings({{"voice.feishu", "true"}});
  host.SetSetting("dashscope_api_key", "");
  host.Push(R"({"plugins":2})");
  EXPECT_TRUE(shows(std::string(kNoSpeechKey))) << testing::PrintToString(host.Statuses());
  cancel();
  serve.join();
}

// In the supervisor: the write-back of "false" does not end the pass that made it.
TEST_F(RunnerTest, BindAgainKeepsThePassRunning) {
  bind();
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  host.SetSetting("bind_again", "true");
  auto [run, cancel] = base::WithCancel(ctx);
  std::thread serve([&, r = run] { EXPECT_OK(Serve(r, velk, log, feishu.BaseURL(), *dashscopeAt(""))); });
  ASSERT_TRUE(host.WaitRequests("plugin", "SetPluginSelfSetting", 1));
  ASSERT_TRUE(host.WaitStreams(1));
  host.Push(R"({"plugins":1})");
  ASSERT_TRUE(host.WaitRequests("plugin", "GetPluginSelf", 2));
  ASSERT_TRUE(testsupport::Eventually("the pass runs", [&] { return count("msg=\"velk-feishu runs\"") >= 1; }));
  EXPECT_TRUE(testsupport::Never("an end of the pass or a new one", [&] {
    return count("msg=\"velk-feishu runs\"") > 1 || count("msg=\"velk-feishu stopped\"") > 0;
  }, 50ms));
  EXPECT_EQ(count("msg=\"velk-feishu runs\""), 1u);
  EXPECT_EQ(count("msg=\"velk-feishu stopped\""), 0u) << "the pass goes on";
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
  EXPECT_FALSE(store->Read()->Binding);
  EXPECT_TRUE(testsupport::Eventually("a new code in the status line", [&] {
    for (const auto& s : host.Statuses())
      if (s.starts_with("未绑定:")) return true;
    return false;
  }));
  cancel();
  serve.join();
}

}  // namespace
}  // namespace feishu
