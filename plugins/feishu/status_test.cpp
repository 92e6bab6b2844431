// The status line against a host that leaves its reports unanswered.
#include "plugins/feishu/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

class StatusTest : public BridgeFixture {
 protected:
  void bindOwner() {
    ASSERT_OK(store->Update([](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt}; }));
  }
  // startReport runs a report on a thread of its own and gives it once the report waits on the clock.
  std::thread startReport(std::atomic<bool>& done) {
    const std::size_t timers = clock.Pending();
    std::thread t([this, &done] {
      status->report(ctx);
      done = true;
    });
    EXPECT_TRUE(clock.WaitForTimers(timers + 1));
    return t;
  }
  // finish waits for a report to return; one that does not is let go by the host, so that the test
  // fails rather than hangs.
  ::testing::AssertionResult finish(std::thread& t, const std::atomic<bool>& done) {
    auto returned = testsupport::Eventually("the report's return", [&] { return done.load(); });
    if (!returned) host.ReleaseStalls();
    t.join();
    return returned;
  }
  static constexpr const char* kBoundLine = "已绑定飞书用户 (bound to Feishu user) ou_me";
};

TEST_F(StatusTest, AHungReportCostsOnlyItsOwnUpdate) {
  host.Next("plugin", "ReportPluginStatus", fakehost::Reply::Stall());
  std::atomic<bool> done{false};
  std::thread hung = startReport(done);
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 1));
  clock.Advance(kReportFor);
  ASSERT_TRUE(finish(hung, done));
  EXPECT_EQ(logged("the status line was not reported").size(), 1u);

  // The host still holds the first report; the next line goes out all the same.
  ASSERT_EQ(host.Held(), 1u);
  bindOwner();
  status->report(ctx);
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{kBoundLine});
}

TEST_F(StatusTest, ALineTheHostDidNotTakeGoesAgainAtTheNextReport) {
  host.Next("plugin", "ReportPluginStatus", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  host.Next("plugin", "ReportPluginStatus", fakehost::Reply::Stall());
  status->report(ctx);
  std::atomic<bool> done{false};
  std::thread hung = startReport(done);
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 2));
  clock.Advance(kReportFor);
  ASSERT_TRUE(finish(hung, done));
  EXPECT_TRUE(host.Statuses().empty());

  // The same line, until the host takes it; then not again.
  for (int i = 0; i < 3; ++i) status->report(ctx);
  auto sent = host.Requests("plugin", "ReportPluginStatus");
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_TRUE(r.Decode<api::ReportPluginStatusRequest>().text.starts_with("未绑定:"));
  EXPECT_EQ(host.Statuses().size(), 1u);
  EXPECT_EQ(logged("the status line was not reported").size(), 2u);
  host.ReleaseStalls();
}

TEST_F(StatusTest, AReportWaitsForTheOnesUnderWayAtMostItsDeadline) {
  host.On("plugin", "ReportPluginStatus", fakehost::Reply::Stall());
  std::atomic<bool> first{false}, second{false}, third{false};
  std::thread a = startReport(first);  // from 0 s: hangs until 3 s
  ASSERT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 1));
  bindOwner();
  clock.Advance(1s);
  std::thread b = startReport(second);  // waits from 1 s
  clock.Advance(1s);
  std::thread c = startReport(third);  // waits from 2 s
  clock.Advance(1s);
  EXPECT_TRUE(finish(a, first));
  // One of the two waiting takes its turn and hangs in its turn until 6 s; the other gives up when
  // its own wait is over, by 5 s, without waiting for it.
  EXPECT_TRUE(host.WaitRequests("plugin", "ReportPluginStatus", 2));
  clock.Advance(2s);
  EXPECT_TRUE(testsupport::Eventually("a report gave up", [&] { return second || third; }));
  EXPECT_FALSE(second && third);
  clock.Advance(1s);
  EXPECT_TRUE(finish(b, second));
  EXPECT_TRUE(finish(c, third));
  auto sent = host.Requests("plugin", "ReportPluginStatus");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Decode<api::ReportPluginStatusRequest>().text, kBoundLine);
}

}  // namespace
}  // namespace feishu
