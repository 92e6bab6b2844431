// Pairing, tried through the inbound message road, against the fake host and the fake Feishu.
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

// Checks what pairing->claim answers to a code, and what it leaves in the store and in the status
// the host shows. Tests queue known codes with the fixture, move its clock by hand, claim as one
// or more senders, then compare the answer; an empty answer means the sender is locked out and
// hears nothing. Only the picture test goes in through road().inbound, so it looks for the answer
// among the fake Feishu's create calls. Message ids carry meaning: the same id from the same
// sender is one try, so tests that count tries use fresh ids.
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
  // The alphabet has 32 characters and leaves out I, O, 0 and 1.
  for (char ch : code) EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(ch), std::string::npos);
}

class PairingTest : public RoadFixture {
 protected:
  // Looks only at the latest status, so a code that has since been replaced does not count. At
  // least one status must have been reported, since back() needs an element. Codes appear there
  // grouped, as ABCD-EFGH.
  bool statusShows(std::string_view code) { return host.Statuses().back().find(code) != std::string::npos; }
};

TEST_F(PairingTest, RightCodeBindsWithTheCursorAtTheLatestMessage) {
  api::ListSessionCopyMessagesResult page;
  page.items = std::vector<api::Message>(1);
  (*page.items)[0].seq = 41;
  host.On("sessions", "ListSessionCopyMessages", fakehost::Reply::Of(page));
  show({"ABCDEFGH"});
  // Spaces, lower case and the dash are all dropped by the normal form, so this matches ABCDEFGH.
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
  // The cursor starts at the seq of the newest message, 41 here, not at zero.
  EXPECT_EQ(d->Replies.Messages, 41);
  auto req = host.Requests("sessions", "ListSessionCopyMessages").back();
  EXPECT_EQ(req.QueryValue("latest"), "true");
  EXPECT_EQ(req.QueryValue("limit"), "1");
  EXPECT_EQ(host.Statuses().back(), "已绑定飞书用户 (bound to Feishu user) ou_me");
  // Were the used code still valid, code() would return it again and never draw this one.
  codes = {"JKLMNPQR"};
  EXPECT_NE(pairing->code().find("JKLM-NPQR"), std::string::npos) << "the used code is gone";
}

TEST_F(PairingTest, FiveWrongTriesLockOutOnlyTheirSenderUntilTheCodeExpires) {
  // The second code is for after the first expires.
  show({"ABCDEFGH", "JKLMNPQR"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_" + std::to_string(i), "nope")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_5", "ABCDEFGH")), "") << "locked out even with the right code, unanswered";
  for (int i = 6; i < 100; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_" + std::to_string(i), "nope")), "");
  EXPECT_TRUE(statusShows("ABCD-EFGH")) << "the code stays while it is valid";
  EXPECT_FALSE(store->Read()->Binding);

  // A new code (the old one expired) gives every sender new tries.
  clock.Advance(10min + 1s);
  // Moving the clock publishes nothing; the report puts the new code in the status, so it comes
  // before the check.
  status->report(ctx);
  EXPECT_TRUE(statusShows("JKLM-NPQR"));
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x", "JKLMNPQR")), kBound);
}

TEST_F(PairingTest, TheOwnerBindsWithTheCodeShownWhateverStrangersTry) {
  show({"ABCDEFGH", "JKLMNPQR"});
  // More strangers than the tries table counts, each past its own limit.
  int n = 0;
  auto id = [&] { return "om_" + std::to_string(++n); };
  // Six tries each: five use up the limit and the sixth goes past it.
  for (std::size_t s = 0; s < kMaxTriers + 50; ++s)
    for (int i = 0; i < 6; ++i) (void)pairing->claim(ctx, msg("ou_s" + std::to_string(s), id(), "nope"));
  // Four typos stay one below the limit, so the fifth try can still bind.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_me", id(), "typo")), kWrong);
  EXPECT_TRUE(statusShows("ABCD-EFGH"));
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om_1", "ABCD-EFGH")), kBound);
}

TEST_F(PairingTest, AnExpiredCodeIsRefused) {
  show({"ABCDEFGH"});
  // No status is reported after the clock moves, so claim itself has to notice the expiry.
  clock.Advance(10min + 1s);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om", "ABCDEFGH")), kWrong);
  EXPECT_FALSE(store->Read()->Binding);
}

TEST_F(PairingTest, AStrangersPictureIsAWrongTry) {
  show({"ABCDEFGH", "JKLMNPQR"});
  road().inbound(ctx, msg("ou_stranger", "om_pic", "", "image"));
  // An assertion, because back() on the next line needs a recorded call.
  ASSERT_TRUE(feishu.WaitCalls("create", 1));
  EXPECT_NE(feishu.Calls("create").back().body.find("未绑定"), std::string::npos);
  // With the picture, four more wrong tries make five: the stranger is locked out.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairing->claim(ctx, msg("ou_stranger", "om_" + std::to_string(i), "nope")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_stranger", "om_4", "ABCDEFGH")), "");
  EXPECT_TRUE(statusShows("ABCD-EFGH"));
}

// A try cut short (the long connection's end ends its handling) is handled again, as often as the
// connection fails: it is answered again but counts once.
TEST_F(PairingTest, AWrongTryHandledAgainCountsOnce) {
  show({"ABCDEFGH", "JKLMNPQR"});
  // A try that used up its sender's tries, handled again, gets the answer it had.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_x", "om_x" + std::to_string(i), "x")), kWrong);
  // om_x4 was the fifth try, so it is answered as before; om_x5 is a sixth and gets silence.
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x4", "x")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_x", "om_x5", "x")), "");

  // Twenty deliveries of one id count as one try; the three new ids below make four.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_me", "om_typo", "ABCD-EFGX")), kWrong);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pairing->claim(ctx, msg("ou_me", "om_" + std::to_string(i), "x")), kWrong);
  EXPECT_EQ(pairing->claim(ctx, msg("ou_me", "om_code", "ABCDEFGH")), kBound) << "four tries counted, not 23";
}

TEST_F(PairingTest, CodeTextShowsExpiryAsHoursAndMinutes) {
  codes = {"ABCDEFGH"};
  std::string text = pairing->code();
  // Built with the local time zone, so the expected text holds wherever the test runs.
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
  // Each task writes its own string, and both are read only after the task group's scope has
  // ended.
  std::string a, b;
  {
    base::TaskGroup tasks;
    tasks.Go([&] { a = pairing->claim(ctx, msg("ou_a", "om_a", "ABCDEFGH")); });
    tasks.Go([&] { b = pairing->claim(ctx, msg("ou_b", "om_b", "ABCDEFGH")); });
  }
  auto d = store->Read();
  ASSERT_TRUE(d->Binding);
  EXPECT_EQ(d->Epoch, 1) << "one binding only";
  // Either sender may win, so the store decides which answer should be kBound; the loser, whose
  // code was right, must get kOnlyBound and not kWrong.
  std::string winner = d->Binding->OpenID;
  EXPECT_EQ(winner == "ou_a" ? a : b, kBound);
  EXPECT_EQ(winner == "ou_a" ? b : a, kOnlyBound);
}

}  // namespace
}  // namespace feishu
