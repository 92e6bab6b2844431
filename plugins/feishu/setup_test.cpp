// The setup checks against the fake Feishu, their loop, and bind_again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "plugins/feishu/runner_fixture.h"
#include "plugins/feishu/supervisor.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;
using fakefeishu::Reply;

// Setup's results are compared with these texts as whole strings, so rewording one in the check
// means rewording it here too.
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

// The rows pin down which problem is named when several exist. A token reply that fails or is
// unreadable gives kUnreachable even with the link up, and refused credentials win over a link
// that is down. Among the probe answers, the bot being off (230006) wins over a missing scope
// (99991672) found earlier, and so does an unusable answer such as 502. Code 230001 on create does
// not count as missing: the recipient is a placeholder, and only the scope is being asked about.
TEST(Setup, FirstMissingPieceWins) {
  // An empty reply leaves the fake's own answer in place; the "all set" row shows that those
  // answers pass the check.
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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakefeishu::FakeFeishu fake;
    ::setenv("FEISHU_OPEN_BASE_URL", fake.BaseURL().c_str(), 1);
    // The base URL has to be read during this call: the variable is gone again before Setup runs,
    // so a later read would miss the fake.
    auto f = NewFeishu("cli_app", "secret", base::Logger::Discard());
    ::unsetenv("FEISHU_OPEN_BASE_URL");
    if (c.token) fake.Script("token", *c.token);
    if (c.create) fake.Script("create", *c.create);
    if (c.update) fake.Script("update", *c.update);
    // Stands in for the long connection, which this test does not open.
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

// One mutex guards both the captured log lines and the stub's text, because the loop's thread
// checks and logs while the test thread reads and changes them.
class SetupRunnerTest : public RunnerFixture {
 protected:
  SetupRunnerTest() { runner->Tick = 30s; }

  void bind() {
    // An ASSERT in a helper leaves only the helper, so after a failed write the calling test still
    // goes on.
    ASSERT_FALSE(store->Update([](Data& d) {
      d.binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt};
      d.epoch = 3;
    }));
  }

  std::size_t logged(std::string_view what) {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(what) != std::string::npos;
    return n;
  }

  // A setup check that answers with `text` and counts its calls.
  void stub() {
    runner->Setup = [this](const base::Context&) {
      // Counted outside the lock, hence the atomic: the tests read it with no lock held.
      ++calls;
      std::lock_guard l(m);
      return text;
    };
  }
  void say(std::string t) {
    std::lock_guard l(m);
    text = std::move(t);
  }

  std::string text;
  std::atomic<int> calls{0};
};

// A result is compared with the last one: kNoBot twice gives one log line and one status, and the
// change to an empty text gives a second line with pass=true. The second argument decides whether
// a change is also reported. With false the host keeps its one status until report is called,
// which then shows the binding because nothing is missing any more.
TEST_F(SetupRunnerTest, ACheckLogsAndReportsOnlyAChange) {
  bind();
  stub();
  say(kNoBot);
  EXPECT_EQ(runner->check(ctx, true), kNoBot);
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{kNoBot}) << "the setup text comes before the binding";
  EXPECT_EQ(logged("level=INFO msg=\"the setup checks\" pass=false"), 1u);

  EXPECT_EQ(runner->check(ctx, true), kNoBot);
  EXPECT_EQ(host.Statuses().size(), 1u);
  EXPECT_EQ(logged("msg=\"the setup checks\""), 1u);

  say("");
  EXPECT_EQ(runner->check(ctx, false), "");
  EXPECT_EQ(logged("level=INFO msg=\"the setup checks\" pass=true"), 1u);
  EXPECT_EQ(host.Statuses().size(), 1u) << "asked not to report";
  runner->report(ctx);
  EXPECT_EQ(host.Statuses().back(), "已绑定飞书用户 (bound to Feishu user) ou_me");
}

TEST_F(SetupRunnerTest, TheLoopWaitsLongerWhenAllIsSetAndWakesOnALinkChange) {
  // Runs on the test thread, so a loop here would hang the test.
  runner->checks(ctx);  // without a setup check there is no loop
  stub();
  runner->relinked = std::make_shared<base::Signal>();
  say(kConnecting);
  // Leaves a problem as the last result, so the loop's first wait is the short one.
  runner->check(ctx, false);
  int before = calls;
  auto [loop, cancel] = base::WithCancel(ctx);
  std::thread t([&, c = loop] { runner->checks(c); });
  auto waitCalls = [&](int n) {
    // Polls in real time for about 2 s at most, since the check runs on another thread; returning
    // the count lets a failure show how far it got.
    for (int i = 0; i < 1000 && calls < n; ++i) std::this_thread::sleep_for(2ms);
    return calls.load();
  };

  // The loop must have set its timer before the clock moves, or the advance would not count
  // towards that wait. The stub passes from here on, so the next check picks the long wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  say("");
  clock.Advance(30s);  // a problem: checked again after one tick
  EXPECT_EQ(waitCalls(before + 1), before + 1);

  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(9 * 30s);  // nothing missing: ten ticks
  // 270 s is one tick short of the 300 s wait. The pause gives a loop that woke too early time to
  // be caught.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), before + 1);
  clock.Advance(30s);
  EXPECT_EQ(waitCalls(before + 2), before + 2);

  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock stands still here, so only the signal can wake the loop.
  runner->relink();  // the long connection changed: at once
  EXPECT_EQ(waitCalls(before + 3), before + 3);
  // The cancel must come before join, which waits for the loop to end.
  cancel();
  t.join();
}

// The real check in a running pass: connecting at first, the probes once the link is up.
TEST_F(SetupRunnerTest, TheStatusFollowsTheLongConnection) {
  bind();
  runner->Setup = [this](const base::Context& c) { return channel->Setup(c); };
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread run([&, p = pass] { EXPECT_FALSE(runner->Run(p)); });
  ASSERT_TRUE(feishu.WaitCalls("update", 1));  // the second probe ran: the link went up
  // The probe reaches the fake before the status that follows from it reaches the host, so the
  // pass may not be cancelled yet.
  for (int i = 0; i < 1000 && host.Statuses().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  cancel();
  run.join();
  auto statuses = host.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], kConnecting);
  EXPECT_EQ(statuses[1], "已绑定飞书用户 (bound to Feishu user) ou_me");
}

TEST_F(SetupRunnerTest, BindAgainForgetsTheBindingAndSetsTheSettingBack) {
  bind();
  // Fills the parts checked below, so that finding them empty proves they were cleared.
  ASSERT_FALSE(store->Update([](Data& d) {
    d.cards["s/r"] = Card{};
    d.stopped = "gave up";
    d.replies.session = "sec-1";
    d.replies.messages = 9;
    d.replies.sent = {"m1"};
    d.turns.session = "sec-1";
    d.withheld = Withheld{"m", "t"};
  }));
  host.SetSetting("bind_again", "true");
  EXPECT_TRUE(runner->bindAgain(ctx));
  auto d = store->Read();
  EXPECT_FALSE(d->binding);
  EXPECT_EQ(d->epoch, 4);
  EXPECT_TRUE(d->cards.empty());
  EXPECT_TRUE(d->stopped.empty());
  EXPECT_EQ(d->replies, Replies{});
  EXPECT_EQ(d->turns, Turns{});
  EXPECT_FALSE(d->withheld);
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
  EXPECT_EQ(logged("level=INFO msg=\"the binding was forgotten, for a new code\""), 1u);
  runner->report(ctx);
  EXPECT_TRUE(host.Statuses().back().starts_with("未绑定:")) << "a new code is shown";

  // Nobody bound: nothing changes, but the setting is still written back.
  host.SetSetting("bind_again", "true");
  EXPECT_TRUE(runner->bindAgain(ctx));
  // Still 4, the one step up from the 3 of bind(): with no binding to drop, the epoch does not
  // move.
  EXPECT_EQ(store->Read()->epoch, 4);
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
}

// The store is changed first and the setting second. A failed write-back therefore leaves the
// binding forgotten, while a failed store update ends the work before the host is asked; both
// return false.
TEST_F(SetupRunnerTest, BindAgainFailures) {
  bind();
  host.On("plugin", "SetPluginSelfSetting", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  EXPECT_FALSE(runner->bindAgain(ctx));
  EXPECT_FALSE(store->Read()->binding) << "forgotten even so";
  EXPECT_EQ(logged("level=WARN msg=\"bind_again was not set back\" error=UNAVAILABLE"), 1u);

  bind();
  // Installed after bind(), whose own update has to succeed.
  store->onStep([](std::string_view) { return base::Error::New("disk full"); });
  // The first half already asked for a write-back, so the count is compared with its value here
  // and not with zero.
  std::size_t writes = host.Count("plugin", "SetPluginSelfSetting");
  EXPECT_FALSE(runner->bindAgain(ctx));
  EXPECT_EQ(logged("level=ERROR msg=\"the binding was not forgotten\" error=\"disk full\""), 1u);
  EXPECT_EQ(host.Count("plugin", "SetPluginSelfSetting"), writes) << "nothing is written back";
}

// In the supervisor: the write-back of "false" does not end the pass that made it.
TEST_F(SetupRunnerTest, BindAgainKeepsThePassRunning) {
  bind();
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  host.SetSetting("bind_again", "true");
  auto [run, cancel] = base::WithCancel(ctx);
  std::thread serve([&, r = run] {
    EXPECT_FALSE(Serve(r, velk, log, [this](const std::string& id, const std::string& secret) {
      return NewFeishu(id, secret, log);
    }));
  });
  ASSERT_TRUE(host.WaitRequests("plugin", "SetPluginSelfSetting", 1));
  ASSERT_TRUE(host.WaitStreams(1));
  // Announces a change of the plugins; the second GetPluginSelf shows that the settings were read
  // again after the write-back.
  host.Push(R"({"plugins":1})");
  ASSERT_TRUE(host.WaitRequests("plugin", "GetPluginSelf", 2));
  for (int i = 0; i < 1000 && logged("msg=\"velk-feishu runs\"") < 1; ++i) std::this_thread::sleep_for(2ms);
  // Leaves time for a wrongly started second pass to log its line before the counts are taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logged("msg=\"velk-feishu runs\""), 1u);
  EXPECT_EQ(logged("msg=\"velk-feishu stopped\""), 0u) << "the pass goes on";
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
  EXPECT_FALSE(store->Read()->binding);
  bool code = false;
  for (int i = 0; i < 1000 && !code; ++i) {
    for (const auto& s : host.Statuses()) code |= s.starts_with("未绑定:");
    if (!code) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(code) << "the status line shows a new code";
  cancel();
  serve.join();
}

}  // namespace
}  // namespace feishu
