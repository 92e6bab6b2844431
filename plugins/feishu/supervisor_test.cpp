// bind_again at the start of a pass: the binding forgotten for a new code, and the setting set back.
#include "plugins/feishu/supervisor.h"

#include <gtest/gtest.h>

#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

// Each test gets the fixture's own store, host and log. bindAgain is called directly, without a
// running pass.
class BindAgainTest : public BridgeFixture {
 protected:
  // Starts from epoch 3, so that one forgotten binding shows as epoch 4 and a second step would
  // show as 5.
  void bind() {
    ASSERT_OK(store->Update([](Data& d) {
      d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt};
      d.Epoch = 3;
    }));
  }
};

TEST_F(BindAgainTest, BindAgainForgetsTheBindingAndSetsTheSettingBack) {
  bind();
  // Fills the state that must go with the old binding. Every field set here is compared with its
  // empty value below, so a field left behind would fail the test.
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
  EXPECT_EQ(logged("level=INFO msg=\"the binding was forgotten, for a new code\"").size(), 1u);
  status->report(ctx);
  EXPECT_TRUE(host.Statuses().back().starts_with("未绑定:")) << "a new code is shown";

  // Nobody bound: nothing changes, but the setting is still written back.
  host.SetSetting("bind_again", "true");
  EXPECT_TRUE(bindAgain(ctx, *store, velk, log));
  EXPECT_EQ(store->Read()->Epoch, 4);
  EXPECT_EQ(host.Self().GetSettings().at("bind_again"), "false");
}

TEST_F(BindAgainTest, BindAgainFailures) {
  bind();
  // The store is updated before the setting is written, so a refused write gives false with the
  // binding already gone.
  host.On("plugin", "SetPluginSelfSetting", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  EXPECT_FALSE(bindAgain(ctx, *store, velk, log));
  EXPECT_FALSE(store->Read()->Binding) << "forgotten even so";
  EXPECT_EQ(logged("level=WARN msg=\"bind_again was not set back\" error=\"UNAVAILABLE: busy\"").size(), 1u);

  // The call above removed the binding, so a new one is needed for the store to have something to
  // forget.
  bind();
  store->onStep([](std::string_view) { return base::Error::New("disk full"); });
  // Counted after the refused write above, so the comparison shows that a failing store ends the
  // call before the host is asked.
  std::size_t writes = host.Count("plugin", "SetPluginSelfSetting");
  EXPECT_FALSE(bindAgain(ctx, *store, velk, log));
  EXPECT_EQ(logged("level=ERROR msg=\"the binding was not forgotten\" error=\"disk full\"").size(), 1u);
  EXPECT_EQ(host.Count("plugin", "SetPluginSelfSetting"), writes) << "nothing is written back";
}

}  // namespace
}  // namespace feishu
