// The setup checks against the fake Feishu, their loop, and bind_again.
#include "plugins/feishu/setup_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;
using fakefeishu::Reply;

const std::string kUnreachable = "暂时连不上飞书开放平台,稍后自动重试。(Feishu cannot be reached now; trying again shortly.)";
const std::string kBadCredentials =
    "飞书不认这组 App ID 和 App Secret:请在开放平台「凭证与基础信息」核对后重填。(Feishu refused the app ID and "
    "secret: check them under Credentials & Basic Info.)";
const std::string kConnecting = "正在连接飞书长连接…(Opening the long connection to Feishu…)";
const std::string kNoBot =
    "长连接已连上,可以保存事件订阅;还要开启机器人能力,然后发布版本。(Connected: save the event subscription; turn "
    "on the bot, then publish a version.)";
std::string scopes(const std::string& names) {
  return "长连接已连上,可以保存事件订阅;还缺权限 " + names +
         ",开通后发布版本。(Connected: save the event subscription; grant the scopes named, then publish a version.)";
}

TEST(Setup, FirstMissingPieceWins) {
  std::optional<Reply> none;
  struct Case {
    const char* name;
    std::optional<Reply> token, create, update;
    bool up;
    std::string want;
  } cases[] = {
      {"token unanswered", Reply::Drop(), none, none, true, kUnreachable},
      {"token 500", Reply::Code(500, 0, "oops"), none, none, true, kUnreachable},
      {"token not JSON", Reply::Body(200, "<html>"), none, none, true, kUnreachable},
      {"token a 404 page", Reply::Body(404, "<html>"), none, none, true, kUnreachable},
      {"token answer without a token", Reply::Body(200, R"({"code":0,"msg":"ok"})"), none, none, true, kUnreachable},
      {"wrong credentials, link down", Reply::Code(200, 10014, "bad secret"), none, none, false, kBadCredentials},
      {"link down", none, none, none, false, kConnecting},
      {"all set", none, none, none, true, ""},
      {"both scopes missing", none, Reply::Code(400, 99991672), Reply::Code(400, 99991672), true,
       scopes("im:message:send_as_bot、im:message:update")},
      {"update scope missing", none, Reply::Code(400, 230001, "no such user"), Reply::Code(400, 99991672), true,
       scopes("im:message:update")},
      {"bot off after a missing scope", none, Reply::Code(400, 99991672), Reply::Code(400, 230006), true, kNoBot},
      {"bot off at the first probe", none, Reply::Code(400, 230006), none, true, kNoBot},
      {"probe unanswered", none, Reply::Drop(), none, true, kUnreachable},
      {"probe 502", none, Reply::Code(400, 99991672), Reply::Code(502, 0), true, kUnreachable},
      {"probe a 404 page", none, Reply::Body(404, "<html>"), none, true, kUnreachable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakefeishu::FakeFeishu fake;
    auto f = NewFeishu("cli_app", "secret", base::Logger::Discard(), fake.BaseURL());
    if (c.token) fake.Script("token", *c.token);
    if (c.create) fake.Script("create", *c.create);
    if (c.update) fake.Script("update", *c.update);
    if (c.up) f->linked(true);
    EXPECT_EQ(f->Setup(base::Context::Background()), c.want);
    if (std::string(c.name) != "all set") continue;
    // What the probes send: placeholders, read only for Feishu's answer codes.
    auto create = fake.Calls("create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].target, "/open-apis/im/v1/messages?receive_id_type=open_id");
    EXPECT_EQ(create[0].body, R"({"receive_id":"ou_velk_setup_check","msg_type":"text","content":"{\"text\":\".\"}"})");
    auto update = fake.Calls("update");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].target, "/open-apis/im/v1/messages/om_velk_setup_check");
    EXPECT_EQ(update[0].body, R"({"content":"{\"schema\":\"2.0\",\"body\":{\"elements\":[]}}"})");
  }
}

class SetupTest : public BridgeFixture {
 protected:
  void bind() {
    ASSERT_OK(store->Update([](Data& d) {
      d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt};
      d.Epoch = 3;
    }));
  }

  std::size_t logged(std::string_view what) {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(what) != std::string::npos;
    return n;
  }

  // Setup checks whose check answers with `text` and counts its calls.
  std::unique_ptr<SetupChecks> stub() {
    return std::make_unique<SetupChecks>(
        [this](const base::Context&) {
          ++calls;
          std::lock_guard l(m);
          return text;
        },
        *status, relinked, 30s, log);
  }
  void say(std::string t) {
    std::lock_guard l(m);
    text = std::move(t);
  }

  std::string text;
  std::atomic<int> calls{0};
  base::Signal relinked;
};

TEST_F(SetupTest, ACheckLogsAndReportsOnlyAChange) {
  bind();
  auto setup = stub();
  say(kNoBot);
  EXPECT_EQ(setup->check(ctx, true), kNoBot);
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{kNoBot}) << "the setup text comes before the binding";
  EXPECT_EQ(logged("level=INFO msg=\"the setup checks\" pass=false"), 1u);

  EXPECT_EQ(setup->check(ctx, true), kNoBot);
  EXPECT_EQ(host.Statuses().size(), 1u);
  EXPECT_EQ(logged("msg=\"the setup checks\""), 1u);

  say("");
  EXPECT_EQ(setup->check(ctx, false), "");
  EXPECT_EQ(logged("level=INFO msg=\"the setup checks\" pass=true"), 1u);
  EXPECT_EQ(host.Statuses().size(), 1u) << "asked not to report";
  status->report(ctx);
  EXPECT_EQ(host.Statuses().back(), "已绑定飞书用户 (bound to Feishu user) ou_me");
}

TEST_F(SetupTest, TheLoopWaitsLongerWhenAllIsSetAndWakesOnALinkChange) {
  SetupChecks(nullptr, *status, relinked, 30s, log).checks(ctx);  // without a setup check there is no loop
  auto setup = stub();
  // The line the loop's checks come back to: they send none, so only the loop waits on the clock.
  status->report(ctx);
  say(kConnecting);
  setup->check(ctx, false);
  int before = calls;
  auto [loop, cancel] = base::WithCancel(ctx);
  std::thread t([&, c = loop] { setup->checks(c); });
  auto checked = [&](int n) {
    EXPECT_TRUE(testsupport::Eventually(fmt::format("check {}", n), [&] { return calls >= n; }));
    return calls.load();
  };

  ASSERT_TRUE(clock.WaitForTimers(1));
  say("");
  clock.Advance(30s);  // a problem: checked again after one tick
  EXPECT_EQ(checked(before + 1), before + 1);

  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(9 * 30s);  // nothing missing: ten ticks
  EXPECT_TRUE(testsupport::Never("a check before the tenth tick", [&] { return calls > before + 1; }, 20ms));
  EXPECT_EQ(calls.load(), before + 1);
  clock.Advance(30s);
  EXPECT_EQ(checked(before + 2), before + 2);

  ASSERT_TRUE(clock.WaitForTimers(1));
  setup->relink();  // the long connection changed: at once
  EXPECT_EQ(checked(before + 3), before + 3);
  cancel();
  t.join();
}

TEST_F(SetupTest, BindAgainForgetsTheBindingAndSetsTheSettingBack) {
  bind();
  ASSERT_OK(store->Update([](Data& d) {
    d.Cards["s/r"] = Card{};
    d.Stopped = "gave up";
    d.Replies.Session = "sec-1";
    d.Replies.Messages = 9;
    d.Replies.Sent = {"m1"};
    d.Turns.Session = "sec-1";
    d.Withheld = Withheld{"m", "t"};
  }));
  host.SetSetting("bind_again", "true");
  EXPECT_TRUE(bindAgain(ctx, *store, velk, log));
  auto d = store->Read();
  ASSERT_OK(d);
  EXPECT_FALSE(d->Binding);
  EXPECT_EQ(d->Epoch, 4);
  EXPECT_TRUE(d->Cards.empty());
  EXPECT_TRUE(d->Stopped.empty());
  EXPECT_EQ(d->Replies, Replies{});
  EXPECT_EQ(d->Turns, Turns{});
  EXPECT_FALSE(d->Withheld);
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
  EXPECT_EQ(logged("level=INFO msg=\"the binding was forgotten, for a new code\""), 1u);
  status->report(ctx);
  EXPECT_TRUE(host.Statuses().back().starts_with("未绑定:")) << "a new code is shown";

  // Nobody bound: nothing changes, but the setting is still written back.
  host.SetSetting("bind_again", "true");
  EXPECT_TRUE(bindAgain(ctx, *store, velk, log));
  EXPECT_EQ(store->Read()->Epoch, 4);
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
}

TEST_F(SetupTest, BindAgainFailures) {
  bind();
  host.On("plugin", "SetPluginSelfSetting", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  EXPECT_FALSE(bindAgain(ctx, *store, velk, log));
  EXPECT_FALSE(store->Read()->Binding) << "forgotten even so";
  EXPECT_EQ(logged("level=WARN msg=\"bind_again was not set back\" error=UNAVAILABLE"), 1u);

  bind();
  store->onStep([](std::string_view) { return base::Error::New("disk full"); });
  std::size_t writes = host.Count("plugin", "SetPluginSelfSetting");
  EXPECT_FALSE(bindAgain(ctx, *store, velk, log));
  EXPECT_EQ(logged("level=ERROR msg=\"the binding was not forgotten\" error=\"disk full\""), 1u);
  EXPECT_EQ(host.Count("plugin", "SetPluginSelfSetting"), writes) << "nothing is written back";
}

}  // namespace
}  // namespace feishu
