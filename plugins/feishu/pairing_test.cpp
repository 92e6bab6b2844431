// Pairing, the refusal texts and the inbound message road, against the fake host and the fake Feishu.
#include "plugins/feishu/pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task_group.h"
#include "plugins/feishu/inbound.h"
#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

const char* kWrong = "未绑定:不是 velk 插件页显示的绑定码,或已过期。(Not bound: that is not the code velk's Plugins page shows, or it expired.)";
const char* kBound = "已绑定到你的 velk 账号,秘书的回复会发到这里。(Bound to your velk account: the secretary's replies come here.)";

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

class PairingTest : public BridgeFixture {
 protected:
  Msg msg(std::string openID, std::string id, std::string text, std::string kind = "text") {
    return Msg{"tk", std::move(id), "oc_1", "p2p", std::move(kind), "user", std::move(openID), std::move(text)};
  }
  // show makes the code the status line shows, as its first report does.
  void show(std::vector<std::string> next) {
    codes = std::move(next);
    status->report(ctx);
  }
  bool statusShows(std::string_view code) { return host.Statuses().back().find(code) != std::string::npos; }
  void bindMe() {
    ASSERT_OK(store->Update([](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt}; }));
  }
  // The message road with its poster of strangers' answers, which runs until the test ends.
  Inbound& road() {
    if (!road_) {
      road_ = std::make_unique<Inbound>(shared(), *pairing);
      posting_.Go([this, c = poster_.first] { road_->post(c); });
    }
    return *road_;
  }
  void TearDown() override {
    poster_.second();
    posting_.Wait();
    BridgeFixture::TearDown();
  }

 private:
  std::unique_ptr<Inbound> road_;
  std::pair<base::Context, base::CancelFunc> poster_ = base::WithCancel(ctx);
  base::TaskGroup posting_;
};

TEST_F(PairingTest, RightCodeBindsWithTheCursorAtTheLatestMessage) {
  api::ListSessionCopyMessagesResult page;
  page.items = std::vector<api::Message>(1);
  (*page.items)[0].seq = 41;
  host.On("sessions", "ListSessionCopyMessages", fakehost::Reply::Of(page));
  show({"ABCDEFGH"});
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om_1", " abcd-efgh ")), kBound);
  auto d = store->Read();
  ASSERT_OK(d);
  ASSERT_TRUE(d->Binding);
  EXPECT_EQ(d->Binding->OpenID, "ou_me");
  EXPECT_EQ(d->Binding->AppID, "cli_app");
  EXPECT_EQ(d->Binding->MessageID, "om_1");
  EXPECT_EQ(d->Epoch, 1);
  EXPECT_EQ(d->Replies.Session, "sec-1");
  EXPECT_EQ(d->Replies.Device, "dev-1");
  EXPECT_EQ(d->Replies.Messages, 41);
  auto req = host.Requests("sessions", "ListSessionCopyMessages").back();
  EXPECT_EQ(req.QueryValue("latest"), "true");
  EXPECT_EQ(req.QueryValue("limit"), "1");
  EXPECT_EQ(host.Statuses().back(), "已绑定飞书用户 (bound to Feishu user) ou_me");
  codes = {"JKLMNPQR"};
  EXPECT_NE(pairing->code().find("JKLM-NPQR"), std::string::npos) << "the used code is gone";
}

TEST_F(PairingTest, FiveWrongTriesLockOutOnlyTheirSenderUntilTheCodeExpires) {
  show({"ABCDEFGH", "JKLMNPQR"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_" + std::to_string(i), "nope")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_5", "ABCDEFGH")), "") << "locked out even with the right code, unanswered";
  for (int i = 6; i < 100; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_" + std::to_string(i), "nope")), "");
  EXPECT_TRUE(statusShows("ABCD-EFGH")) << "the code stays while it is valid";
  EXPECT_FALSE(store->Read()->Binding);

  // A new code (the old one expired) gives every sender new tries.
  clock.Advance(10min + 1s);
  status->report(ctx);
  EXPECT_TRUE(statusShows("JKLM-NPQR"));
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x", "JKLMNPQR")), kBound);
}

TEST_F(PairingTest, TheOwnerBindsWithTheCodeShownWhateverStrangersTry) {
  show({"ABCDEFGH", "JKLMNPQR"});
  // More strangers than the tries table counts, each past its own limit.
  int n = 0;
  auto id = [&] { return "om_" + std::to_string(++n); };
  for (std::size_t s = 0; s < kMaxTriers + 50; ++s)
    for (int i = 0; i < 6; ++i) (void)pairing->claim(ctx, msg("ou_s" + std::to_string(s), id(), "nope"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_me", id(), "typo")), kWrong);
  EXPECT_TRUE(statusShows("ABCD-EFGH"));
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om_1", "ABCD-EFGH")), kBound);
}

TEST_F(PairingTest, AnExpiredCodeIsRefused) {
  show({"ABCDEFGH"});
  clock.Advance(10min + 1s);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om", "ABCDEFGH")), kWrong);
  EXPECT_FALSE(store->Read()->Binding);
}

TEST_F(PairingTest, AStrangersPictureIsAWrongTry) {
  show({"ABCDEFGH", "JKLMNPQR"});
  road().inbound(ctx, msg("ou_stranger", "om_pic", "", "image"));
  ASSERT_TRUE(feishu.WaitCalls("create", 1));
  EXPECT_NE(feishu.Calls("create").back().body.find("未绑定"), std::string::npos);
  // With the picture, four more wrong tries make five: the stranger is locked out.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_stranger", "om_" + std::to_string(i), "nope")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_stranger", "om_4", "ABCDEFGH")), "");
  EXPECT_TRUE(statusShows("ABCD-EFGH"));
}

TEST_F(PairingTest, AMessageWithoutItsSenderIsDropped) {
  Inbound inbound(shared(), *pairing);
  show({"ABCDEFGH"});
  // Six of them: none binds "", and none counts as a wrong try.
  for (int i = 0; i < 6; ++i) inbound.inbound(ctx, msg("", "om_" + std::to_string(i), "ABCDEFGH"));
  EXPECT_FALSE(store->Read()->Binding);
  EXPECT_EQ(logged("a message without its sender was dropped").size(), 6u);
  inbound.inbound(ctx, msg("ou_me", "om_me", "ABCDEFGH"));
  ASSERT_EQ(store->Read()->Binding->OpenID, "ou_me");

  // Once somebody is bound, a message from nobody is neither carried nor answered.
  inbound.inbound(ctx, msg("", "om_later", "hello"));
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);
  ASSERT_EQ(feishu.Count("create"), 1u);
  EXPECT_NE(content(feishu.Calls("create")[0]).find(kBound), std::string::npos) << "only the owner was answered";
}

// A try cut short (the long connection's end ends its handling) is handled again, as often as the
// connection fails: it is answered again but counts once.
TEST_F(PairingTest, AWrongTryHandledAgainCountsOnce) {
  show({"ABCDEFGH", "JKLMNPQR"});
  // A try that used up its sender's tries, handled again, gets the answer it had.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_x", "om_x" + std::to_string(i), "x")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x4", "x")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x5", "x")), "");

  for (int i = 0; i < 20; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_me", "om_typo", "ABCD-EFGX")), kWrong);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_me", "om_" + std::to_string(i), "x")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om_code", "ABCDEFGH")), kBound) << "four tries counted, not 23";
}

// The bound person's messages are handled one after another; a stranger's answer, which Feishu may
// make wait, is posted beside them, and a stranger who keeps writing is told once in a while.
TEST_F(PairingTest, AStrangerIsToldOnceInAWhileAndNeverHoldsTheRoad) {
  bindMe();
  feishu.Script("create", fakefeishu::Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "3"}}));
  std::atomic<bool> handled{false};
  std::thread t([&] {
    road().inbound(ctx, msg("ou_s", "om_1", "let me in"));
    road().inbound(ctx, msg("ou_s", "om_2", "let me in!"));
    handled = true;
  });
  EXPECT_TRUE(testsupport::Eventually("the stranger's messages handled", [&] { return handled.load(); }));
  ASSERT_TRUE(feishu.WaitCalls("create", 1) && clock.WaitForTimers(1)) << "the answer waits for Feishu";
  road().inbound(ctx, msg("ou_me", "om_3", "", "sticker"));
  ASSERT_EQ(feishu.Count("create"), 2u) << "the bound person's answer goes out meanwhile";
  clock.Advance(3s);
  t.join();
  ASSERT_TRUE(feishu.WaitCalls("create", 3));
  auto calls = feishu.Calls("create");
  EXPECT_NE(content(calls[1]).find("Only text messages"), std::string::npos);
  for (std::size_t i : {0, 2}) {
    EXPECT_NE(content(calls[i]).find("This bot serves only"), std::string::npos);
    EXPECT_NE(calls[i].body.find(derive({"reply", "om_1"})), std::string::npos);
  }

  clock.Advance(kRefuseEvery - 3s - 1s);
  road().inbound(ctx, msg("ou_s", "om_4", "hello?"));
  road().inbound(ctx, msg("ou_t", "om_5", "hello?"));
  clock.Advance(1s);
  road().inbound(ctx, msg("ou_s", "om_6", "hello??"));
  ASSERT_TRUE(feishu.WaitCalls("create", 5));
  EXPECT_TRUE(testsupport::Never("another answer", [&] { return feishu.Count("create") > 5; }, 100ms));
  calls = feishu.Calls("create");
  EXPECT_NE(calls[3].body.find(derive({"reply", "om_5"})), std::string::npos) << "each stranger is told once";
  EXPECT_NE(calls[4].body.find(derive({"reply", "om_6"})), std::string::npos) << "and again after a while";
}

TEST_F(PairingTest, StrangersAnswersThatCannotWaitAreDropped) {
  bindMe();
  Inbound inbound(shared(), *pairing);  // its poster not running yet
  for (std::size_t i = 0; i < kStrangersAnswers + 3; ++i) {
    auto n = std::to_string(i);
    inbound.inbound(ctx, msg("ou_s" + n, "om_" + n, "hi"));
  }
  auto [pc, stop] = base::WithCancel(ctx);
  {
    base::TaskGroup poster;
    poster.Go([&, c = pc] { inbound.post(c); });
    ASSERT_TRUE(feishu.WaitCalls("create", kStrangersAnswers));
    EXPECT_TRUE(testsupport::Never("more answers", [&] { return feishu.Count("create") > kStrangersAnswers; }, 100ms));
    stop();
  }
  EXPECT_NE(feishu.Calls("create").back().body.find(derive({"reply", "om_" + std::to_string(kStrangersAnswers - 1)})),
            std::string::npos)
      << "the first ones are kept";
  auto drops = logged("answers to strangers were dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_NE(drops[0].find("count=3"), std::string::npos) << drops[0];
}

TEST_F(PairingTest, AReplyFeishuAsksToWaitForIsSentAgainForAMinute) {
  bindMe();
  Inbound inbound(shared(), *pairing);
  const std::string key = derive({"reply", "om_1"});

  // Sent again with the same key once the wait Feishu named is over.
  feishu.Script("create", fakefeishu::Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "3"}}));
  auto waited = [&](std::size_t n) {
    return testsupport::Eventually("the wait", [&] { return logged("Feishu did not take a reply yet").size() >= n; }) &&
           clock.WaitForTimers(1);
  };
  std::thread t([&] { inbound.inbound(ctx, msg("ou_me", "om_1", "", "sticker")); });
  ASSERT_TRUE(waited(1));
  clock.Advance(2s);
  EXPECT_EQ(feishu.Count("create"), 1u) << "not before the wait is over";
  clock.Advance(1s);
  t.join();
  auto calls = feishu.Calls("create");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_NE(content(c).find("Only text messages"), std::string::npos);
    EXPECT_NE(c.body.find(key), std::string::npos);
  }
  EXPECT_TRUE(logged("a reply was not sent").empty());

  // A Feishu that keeps failing is tried for a minute (every 5 s), then the reply is given up.
  for (int i = 0; i < 20; ++i) feishu.Script("create", fakefeishu::Reply::Code(503, 0, "busy"));
  std::thread u([&] { inbound.inbound(ctx, msg("ou_me", "om_2", " ")); });
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(waited(2 + i));
    clock.Advance(5s);
  }
  u.join();
  EXPECT_EQ(feishu.Count("create"), 2u + 13u);
  EXPECT_EQ(logged("a reply was not sent").size(), 1u);
}

TEST_F(PairingTest, CodeTextShowsExpiryAsHoursAndMinutes) {
  codes = {"ABCDEFGH"};
  std::string text = pairing->code();
  std::time_t tt = std::chrono::system_clock::to_time_t(clock.Now() + 10min);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string hm = fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
  EXPECT_EQ(text, "未绑定:" + hm + " 前在飞书私聊机器人发送 ABCD-EFGH。(Not bound: send ABCD-EFGH to the bot in a "
                  "one-to-one Feishu chat before " + hm + ".)");
  EXPECT_EQ(pairing->code(), text) << "a valid code is kept";
}

TEST_F(PairingTest, TwoRightTriesAtOnceBindOnlyOne) {
  show({"ABCDEFGH"});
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
    tasks.Go([&] { a = pairing->claim(ctx, msg("ou_a", "om_a", "ABCDEFGH")); });
    tasks.Go([&] { b = pairing->claim(ctx, msg("ou_b", "om_b", "ABCDEFGH")); });
  }
  auto d = store->Read();
  ASSERT_TRUE(d->Binding);
  EXPECT_EQ(d->Epoch, 1) << "one binding only";
  std::string winner = d->Binding->OpenID;
  EXPECT_EQ(winner == "ou_a" ? a : b, kBound);
  EXPECT_EQ(winner == "ou_a" ? b : a, kOnlyBound);
}

}  // namespace
}  // namespace feishu
