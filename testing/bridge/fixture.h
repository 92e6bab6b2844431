#pragma once
// A test fixture for the bridge's components: a pass on a fresh state folder against the fake host
// and the fake Feishu, with a test clock, the log collected (and printed when a test fails), and the
// pass's pairing, voice steps and status line, which most components report to. Voice is off until
// a test asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/inbound.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/paging.h"
#include "plugins/feishu/pairing.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voicesteps/steps.h"
#include "testing/fakedashscope/fakedashscope.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace feishu {

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture();
  void TearDown() override;

  // The log lines that hold `what`.
  std::vector<std::string> logged(std::string_view what);
  // The card or text JSON that a message create or update carried.
  static std::string content(const fakefeishu::Call& c);
  // The references a pass shares, as the runner makes them, with a tick of 30 s.
  Shared shared() { return {velk, *store, *channel, clock, log, std::chrono::seconds(30), reporter()}; }
  // A Report that composes and sends the fixture's status line.
  Report reporter() {
    return [this](const base::Context& c) { status->report(c); };
  }
  // withVoice gives the voice steps a controller on the speech key, whose services are the fake
  // speech provider's, and applies the account's voice settings given.
  void withVoice(const VoiceSettingsMap& settings = {{"voice.feishu", "true"}});
  // The messages of one type that the fake Feishu was asked to create, as their request bodies.
  std::vector<std::string> created(std::string_view msgType);

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  base::FakeClock clock;
  std::mutex m;
  std::vector<std::string> lines;
  base::Logger log{clock, [this](std::string_view l) {
                     std::lock_guard g(m);
                     lines.emplace_back(l);
                   }};
  Velk velk;
  // The codes the pairing makes, first to last; random ones once they are used up.
  std::vector<std::string> codes;
  std::unique_ptr<Feishu> channel;  // the app cli_app on the fake Feishu
  std::unique_ptr<State> store;     // on host.Dir() + "/state"
  std::unique_ptr<Pairing> pairing;
  std::unique_ptr<VoiceSteps> voice;  // with the spoken strategy, as every pass has it
  std::unique_ptr<StatusLine> status;
  std::unique_ptr<fakedashscope::FakeDashScope> dashscope;  // made by withVoice
  base::Context ctx = base::Context::Background(clock);
};

// The fixture with the pass's message road, whose poster of strangers' answers runs until the test
// ends, and the messages and binding its tests use.
class RoadFixture : public BridgeFixture {
 protected:
  void TearDown() override;

  Msg msg(std::string openID, std::string id, std::string text, std::string kind = "text") {
    return Msg{"tk", std::move(id), "oc_1", "p2p", std::move(kind), "user", std::move(openID), std::move(text)};
  }
  // show makes the code the status line shows, as its first report does.
  void show(std::vector<std::string> next) {
    codes = std::move(next);
    status->report(ctx);
  }
  // bindMe binds ou_me.
  void bindMe();
  Inbound& road();

 private:
  std::unique_ptr<Inbound> road_;
  std::pair<base::Context, base::CancelFunc> poster_ = base::WithCancel(ctx);
  base::TaskGroup posting_;
};

}  // namespace feishu
