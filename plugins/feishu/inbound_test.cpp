// The inbound message road: what a message meets on its way to the secretary, and how the sender
// is answered, against the fake host and the fake Feishu.
#include "plugins/feishu/inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/task_group.h"
#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

const char* kBoundAnswer =
    "已绑定到你的 velk 账号,秘书的回复会发到这里。(Bound to your velk account: the secretary's replies come here.)";

class InboundTest : public RoadFixture {
 protected:
  // said is a text message of the bound person's (or of openID's).
  Msg said(std::string text, std::string id, std::string openID = "ou_me") {
    return msg(std::move(openID), std::move(id), std::move(text));
  }
  void withhold(std::string id, std::string text) {
    ASSERT_OK(store->Update([&](Data& d) { d.Withheld = Withheld{std::move(id), std::move(text)}; }));
  }
  // The markdown of every card created so far, with its uuid.
  std::vector<std::pair<std::string, std::string>> cards() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& body : created("interactive")) {
      auto doc = base::JsonDoc::Parse(body);
      auto card = base::JsonDoc::Parse(base::MemberString(doc->root(), "content"));
      auto els = base::Member(*base::Member(card->root(), "body"), "elements");
      out.emplace_back(base::MemberString(els->at(0).value(), "content"), base::MemberString(doc->root(), "uuid"));
    }
    return out;
  }
};

TEST(Inbound, RefusalByContractCode) {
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

TEST_F(InboundTest, AMessageWithoutItsSenderIsDropped) {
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
  EXPECT_NE(content(feishu.Calls("create")[0]).find(kBoundAnswer), std::string::npos) << "only the owner was answered";
}

// The bound person's messages are handled one after another; a stranger's answer, which Feishu may
// make wait, is posted beside them, and a stranger who keeps writing is told once in a while.
TEST_F(InboundTest, AStrangerIsToldOnceInAWhileAndNeverHoldsTheRoad) {
  bindMe();
  feishu.Script("create", fakefeishu::Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "3"}}));
  std::atomic<bool> handled{false};
  std::thread t([&] {
    road().inbound(ctx, msg("ou_s", "om_1", "let me in"));
    road().inbound(ctx, msg("ou_s", "om_2", "let me in!"));
    handled = true;
  });
  EXPECT_TRUE(testsupport::Eventually("the stranger's messages handled", [&] { return handled.load(); }));
  // The answer waits for Feishu: said once the send came back, and then the wait is a timer (the
  // send's own deadline is one too while it is under way).
  ASSERT_TRUE(testsupport::Eventually("the answer waits for Feishu",
                                      [&] { return !logged("Feishu did not take a reply yet").empty(); }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  road().inbound(ctx, msg("ou_me", "om_3", "", "sticker"));
  ASSERT_EQ(feishu.Count("create"), 2u) << "the bound person's answer goes out meanwhile";
  clock.Advance(3s);
  t.join();
  ASSERT_TRUE(feishu.WaitCalls("create", 3));
  // The send again has come back (its deadline timer gone) before the clock moves on, which would
  // otherwise cut it short and make it go out once more.
  ASSERT_TRUE(testsupport::Eventually("the send again answered", [&] { return clock.Pending() == 0; }));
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

TEST_F(InboundTest, StrangersAnswersThatCannotWaitAreDropped) {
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

TEST_F(InboundTest, AReplyFeishuAsksToWaitForIsSentAgainForAMinute) {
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

TEST_F(InboundTest, TheBoundPersonAsksForTheWithheldText) {
  bindMe();
  Inbound inbound(shared(), *pairing, voice.get());
  struct Case {
    const char* text;
    bool asks;
  } cases[] = {{"文字", true}, {"「文字」！", true}, {"文字。", true}, {" 文字 \n", true}, {"文字吗", false}, {"要文字", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    withhold("m1", "今天改了三处。");
    std::size_t ops = host.Count("sessions", "SendSessionOp"), shown = cards().size();
    inbound.inbound(ctx, said(c.text, "om_" + std::to_string(++n)));
    EXPECT_EQ(host.Count("sessions", "SendSessionOp") - ops, c.asks ? 0u : 1u) << "the secretary is asked otherwise";
    ASSERT_EQ(cards().size() - shown, c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(cards().back(), (std::pair<std::string, std::string>{"今天改了三处。", derive({"withheld", "m1", "0"})}));
    }
    EXPECT_EQ(store->Read()->Withheld.has_value(), !c.asks);
  }
  EXPECT_TRUE(logged("a message was carried to the secretary").size() == 2u) << "none for the text sent back";

  // A stranger gets the refusal, and with nothing withheld "文字" goes to the secretary.
  withhold("m1", "今天改了三处。");
  std::size_t shown = cards().size();
  inbound.inbound(ctx, said("文字", "om_s", "ou_2"));
  EXPECT_EQ(cards().size(), shown);
  EXPECT_TRUE(store->Read()->Withheld);
  ASSERT_OK(store->Update([](Data& d) { d.Withheld.reset(); }));
  std::size_t ops = host.Count("sessions", "SendSessionOp");
  inbound.inbound(ctx, said("文字", "om_x"));
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), ops + 1);

  // A withheld reply that was only a spoken block shows the block's words.
  withhold("m2", "<spoken><s>只在语音里。</s></spoken>");
  inbound.inbound(ctx, said("文字", "om_y"));
  EXPECT_EQ(cards().back().first, "只在语音里。");
}

TEST_F(InboundTest, AWithheldTextCutShortIsSentWholeAgainUnderTheSameKeys) {
  bindMe();
  Inbound inbound(shared(), *pairing, voice.get());
  std::string text = std::string(5000, 'a') + "\n\n" + std::string(5000, 'b') + "\n\n" + std::string(5000, 'c');
  withhold("m1", text);
  feishu.Script("create", fakefeishu::Reply{});
  feishu.Script("create", fakefeishu::Reply::Code(400, 230001, "bad card"));
  inbound.inbound(ctx, said("文字", "om_1"));
  EXPECT_EQ(cards().size(), 2u) << "the third is not tried";
  EXPECT_EQ(logged("level=WARN msg=\"the text asked for was not sent\"").size(), 1u);
  EXPECT_TRUE(store->Read()->Withheld);
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);

  inbound.inbound(ctx, said("文字", "om_2"));
  auto sent = cards();
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[2 + i].second, derive({"withheld", "m1", std::to_string(i)})) << i;
  EXPECT_EQ(sent[0].second, sent[2].second);
  EXPECT_TRUE(sent[4].first.contains(std::string(5000, 'c')));
  EXPECT_FALSE(store->Read()->Withheld);
}

}  // namespace
}  // namespace feishu
