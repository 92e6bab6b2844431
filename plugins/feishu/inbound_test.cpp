// Pairing, the refusal texts, the inbound message road, and the runner's app id check, on an
// in-process runner against the fake host and the fake Feishu.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/task_group.h"
#include "plugins/feishu/runner_fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

const char* kWrong = "未绑定:不是 velk 插件页显示的绑定码,或已过期。(Not bound: that is not the code velk's Plugins page shows, or it expired.)";
const char* kBound = "已绑定到你的 velk 账号,秘书的回复会发到这里。(Bound to your velk account: the secretary's replies come here.)";
const char* kOnlyBound = "此机器人只服务已绑定的人。(This bot serves only the person bound to it.)";

TEST(Pairing, NormalForm) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abcd-efgh", "ABCDEFGH"}, {"  ABCD EFGH \n", "ABCDEFGH"}, {"abcdefgh", "ABCDEFGH"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBC\xA1\xEF\xBC\xA2"},  // full-width letters stay as they are
  };
  for (auto& c : cases) EXPECT_EQ(normal(c.in), c.want) << c.in;
  std::string code = newCode();
  ASSERT_EQ(code.size(), 8u);
  for (char ch : code) EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(ch), std::string::npos);
}

TEST(Pairing, RefusalByContractCode) {
  auto contract = [](api::Code c) {
    client::Error e;
    e.Code = c;
    e.Message = "m";
    return e.Err();
  };
  EXPECT_EQ(refusal(base::Error::New("client: device unavailable")),
            "velk 暂不可达,未送达。(velk cannot be reached now: not delivered.)");
  EXPECT_EQ(refusal(contract(api::Code::UNAVAILABLE)), "velk 暂不可达,未送达。(velk cannot be reached now: not delivered.)");
  EXPECT_EQ(refusal(contract(api::Code::UNAUTHENTICATED)), "velk 未登录,未送达。(velk is signed out: not delivered.)");
  EXPECT_EQ(refusal(contract(api::Code::PERMISSION_DENIED)), "velk 未登录,未送达。(velk is signed out: not delivered.)");
  EXPECT_EQ(refusal(contract(api::Code::FAILED_PRECONDITION)),
            "秘书所在设备不在线,未送达。(Your secretary's device is offline: not delivered.)");
  EXPECT_EQ(refusal(base::Error::Wrap("wrapped", contract(api::Code::INVALID_ARGUMENT))),
            "velk 未收下这条消息(INVALID_ARGUMENT)。(velk refused this message: INVALID_ARGUMENT.)");
}

class RunnerTest : public RunnerFixture {
 protected:
  Msg msg(std::string openID, std::string id, std::string text, std::string kind = "text") {
    return Msg{"tk", std::move(id), "oc_1", "p2p", std::move(kind), "user", std::move(openID), std::move(text)};
  }

  void setCode(std::string code) {
    std::lock_guard l(runner->mu);
    runner->pair = pairing{std::move(code), clock.Now() + 10min, 0};
  }
};

TEST_F(RunnerTest, RightCodeBindsWithTheCursorAtTheLatestMessage) {
  api::ListSessionCopyMessagesResult page;
  page.items = std::vector<api::Message>(1);
  (*page.items)[0].seq = 41;
  host.On("sessions", "ListSessionCopyMessages", fakehost::Reply::Of(page));
  setCode("ABCDEFGH");
  EXPECT_EQ(runner->claim(ctx, msg("ou_me", "om_1", " abcd-efgh ")), kBound);
  auto d = store->Read();
  ASSERT_TRUE(d && d->binding);
  EXPECT_EQ(d->binding->open_id, "ou_me");
  EXPECT_EQ(d->binding->app_id, "cli_app");
  EXPECT_EQ(d->binding->message_id, "om_1");
  EXPECT_EQ(d->epoch, 1);
  EXPECT_EQ(d->replies.session, "sec-1");
  EXPECT_EQ(d->replies.device, "dev-1");
  EXPECT_EQ(d->replies.messages, 41);
  EXPECT_TRUE(runner->pair.code.empty());
  auto req = host.Requests("sessions", "ListSessionCopyMessages").back();
  EXPECT_EQ(req.QueryValue("latest"), "true");
  EXPECT_EQ(req.QueryValue("limit"), "1");
}

TEST_F(RunnerTest, WrongTriesExpiryAndAStrangersPicture) {
  setCode("ABCDEFGH");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(runner->claim(ctx, msg("ou_x", "om", "nope")), kWrong);
  EXPECT_EQ(runner->claim(ctx, msg("ou_me", "om", "ABCDEFGH")), kWrong) << "the sixth try is refused even when right";
  std::string fresh = runner->pair.code;
  EXPECT_NE(fresh, "ABCDEFGH") << "the status line shows a new code";
  EXPECT_FALSE(store->Read()->binding);

  setCode("ABCDEFGH");
  clock.Advance(10min + 1s);
  EXPECT_EQ(runner->claim(ctx, msg("ou_me", "om", "ABCDEFGH")), kWrong) << "expired";

  setCode("ABCDEFGH");
  runner->inbound(ctx, msg("ou_stranger", "om_pic", "", "image"));
  EXPECT_EQ(runner->pair.wrong, 1);
  ASSERT_TRUE(feishu.WaitCalls("create", 1));
  EXPECT_NE(feishu.Calls("create").back().body.find("未绑定"), std::string::npos);
}

TEST_F(RunnerTest, CodeTextShowsExpiryAsHoursAndMinutes) {
  std::string text = runner->code();
  std::string c = runner->pair.code;
  std::time_t tt = std::chrono::system_clock::to_time_t(runner->pair.until);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string hm = fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
  std::string shown = c.substr(0, 4) + "-" + c.substr(4);
  EXPECT_EQ(text, "未绑定:" + hm + " 前在飞书私聊机器人发送 " + shown + "。(Not bound: send " + shown +
                      " to the bot in a one-to-one Feishu chat before " + hm + ".)");
  EXPECT_EQ(runner->code(), text) << "a valid code is kept";
}

TEST_F(RunnerTest, TwoRightTriesAtOnceBindOnlyOne) {
  setCode("ABCDEFGH");
  api::GetAccountSecretaryResult sec;
  sec.host = "dev-1";
  sec.online = true;
  sec.session = "sec-1";
  host.On("devices", "GetAccountSecretary", [sec](const fakehost::Request&) {
    std::this_thread::sleep_for(100ms);  // both tries pass the code check before either binds
    return fakehost::Reply::Of(sec);
  });
  std::string a, b;
  {
    base::TaskGroup tasks;
    tasks.Go([&] { a = runner->claim(ctx, msg("ou_a", "om_a", "ABCDEFGH")); });
    tasks.Go([&] { b = runner->claim(ctx, msg("ou_b", "om_b", "ABCDEFGH")); });
  }
  auto d = store->Read();
  ASSERT_TRUE(d->binding);
  EXPECT_EQ(d->epoch, 1) << "one binding only";
  std::string winner = d->binding->open_id;
  EXPECT_EQ(winner == "ou_a" ? a : b, kBound);
  EXPECT_EQ(winner == "ou_a" ? b : a, kOnlyBound);
}

TEST_F(RunnerTest, RunDropsABindingOfAnotherApp) {
  ASSERT_FALSE(store->Update([](Data& d) {
    d.binding = Binding{"cli_old", "tk", "ou_me", "oc", "om", std::nullopt};
    d.epoch = 4;
    d.replies.session = "sec-1";
    d.replies.messages = 9;
    d.cards["s/r"] = Card{};
    d.turns.session = "sec-1";
    d.withheld = Withheld{"m", "t"};
  }));
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_FALSE(runner->Run(p)); });
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 1));
  cancel();
  run.join();
  auto d = store->Read();
  EXPECT_FALSE(d->binding);
  EXPECT_EQ(d->epoch, 5);
  EXPECT_TRUE(d->cards.empty());
  EXPECT_TRUE(d->turns.session.empty());
  EXPECT_FALSE(d->withheld);
  EXPECT_EQ(d->replies.messages, 9) << "the cursor stays until the next binding";
  EXPECT_NE(host.Statuses().back().find("未绑定"), std::string::npos);
}

}  // namespace
}  // namespace feishu
