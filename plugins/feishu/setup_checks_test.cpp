// The setup checks: what a check logs and reports, and their loop.
#include "plugins/feishu/setup_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

// Two of the channel's texts, as the stub check answers them.
const std::string kBotOff =
    "长连接已连上,可以保存事件订阅;还要开启机器人能力,然后发布版本。(Connected: save the event subscription; turn "
    "on the bot, then publish a version.)";
const std::string kLinkDown = "正在连接飞书长连接…(Opening the long connection to Feishu…)";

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
  say(kBotOff);
  EXPECT_EQ(setup->check(ctx, true), kBotOff);
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{kBotOff}) << "the setup text comes before the binding";
  EXPECT_EQ(logged("level=INFO msg=\"the setup checks\" pass=false"), 1u);

  EXPECT_EQ(setup->check(ctx, true), kBotOff);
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
  say(kLinkDown);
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

}  // namespace
}  // namespace feishu
