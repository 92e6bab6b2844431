// The host-event watcher against the fake host.
#include "plugins/feishu/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public BridgeFixture {
 protected:
  WatcherTest() {
    host.On("voice", "ListAccountSettings", [this](const fakehost::Request&) {
      std::lock_guard l(mu);
      return fakehost::Reply::Json(
          R"({"items":[{"name":"voice.feishu","module":"voice","key":"feishu","kind":"bool","scope":"account",)"
          R"("value":")" + voice + R"(","source":"s","origin":"o","options":[],"label_en":"","label_zh":"",)"
          R"("help_en":"","help_zh":"","restart":false,"secret":false,"advanced":false,"flag":"","env":"",)"
          R"("writable":true}]})");
    });
  }
  void setVoice(std::string v) {
    std::lock_guard l(mu);
    voice = std::move(v);
  }
  std::vector<std::string> restarts() {
    std::lock_guard l(mu);
    return seen;
  }
  int voiceReads() {
    std::lock_guard l(mu);
    return again;
  }
  // reopen ends the open stream and lets the watcher's pause pass.
  void reopen() {
    host.EndStreams();
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5s);
    ASSERT_TRUE(host.WaitStreams(1));
  }

  std::mutex mu;
  std::string voice = "false";
  std::vector<std::string> seen;  // app_id as each restart read it
  int again = 0;
  base::Signal wake;
};

TEST_F(WatcherTest, EachNewStreamLooksAgainAtWhatNoEventTold) {
  host.SetSetting("app_id", "before the stream");
  Watcher w(velk, log, wake, nullptr);
  auto [pass, cancel] = base::WithCancel(ctx);
  auto restart = [&, p = pass] {
    auto self = velk.Self(p);
    std::lock_guard l(mu);
    seen.push_back(self ? self->GetSettings().at("app_id") : "<failed>");
  };
  auto voiceAgain = [&] {
    std::lock_guard l(mu);
    ++again;
  };
  std::thread t([&, p = pass] { w.watch(p, restart, voiceAgain); });

  // The first stream: the settings as they are now, and the voice settings once.
  ASSERT_TRUE(host.WaitStreams(1));
  ASSERT_TRUE(testsupport::Eventually("the first look", [&] { return voiceReads() == 1; }));
  EXPECT_EQ(restarts(), std::vector<std::string>{"before the stream"});
  EXPECT_TRUE(wake.TryReceive());

  // Changed while the stream was down, with no event: seen when it opens again.
  host.DropStreams();
  host.SetSetting("app_id", "while it was down");
  setVoice("true");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  ASSERT_TRUE(testsupport::Eventually("the second look", [&] { return voiceReads() == 2; }));
  EXPECT_EQ(restarts(), (std::vector<std::string>{"before the stream", "while it was down"}));

  // Nothing changed: the plugin's record is read again, the voice settings are not applied again.
  reopen();
  ASSERT_TRUE(testsupport::Eventually("the third look", [&] {
    return host.Count("voice", "ListAccountSettings") == 3u && restarts().size() == 3u;
  }));
  cancel();
  host.EndStreams();
  t.join();
  EXPECT_EQ(voiceReads(), 2);
}

// The pass applies the voice settings before the watcher starts: its first stream applies them
// again only when they changed meanwhile, else a capped start would tell the person twice.
TEST_F(WatcherTest, TheFirstStreamComparesWithWhatThePassApplied) {
  struct {
    const char* name;
    std::map<std::string, std::string> applied;
    int again;
  } cases[] = {
      {"unchanged", {{"voice.feishu", "false"}}, 0},
      {"changed meanwhile", {{"voice.feishu", "true"}}, 1},
  };
  for (auto& c : cases) {
    {
      std::lock_guard l(mu);
      again = 0;
    }
    std::size_t reads = host.Count("voice", "ListAccountSettings");
    Watcher w(velk, log, wake, nullptr);
    auto [pass, cancel] = base::WithCancel(ctx);
    auto voiceAgain = [&] {
      std::lock_guard l(mu);
      ++again;
    };
    std::thread t([&, p = pass] { w.watch(p, [] {}, voiceAgain, c.applied); });
    ASSERT_TRUE(host.WaitStreams(1));
    ASSERT_TRUE(testsupport::Eventually("the first look", [&] {
      return host.Count("voice", "ListAccountSettings") == reads + 1 && wake.TryReceive();
    }));
    cancel();
    host.EndStreams();
    t.join();
    EXPECT_EQ(voiceReads(), c.again) << c.name;
  }
}

}  // namespace
}  // namespace feishu
