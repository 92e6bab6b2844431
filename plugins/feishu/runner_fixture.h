#pragma once
// A test fixture: a runner of a bound-or-not pass on a fresh state folder, against the fake host and
// the fake Feishu, with the log collected and a test clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "plugins/feishu/runner.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"

namespace feishu {

class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() : velk(client::Client::NewSocket(host.SocketPath(), "t")) {
    initVelk();
    // The long connection reads the base address when it connects, so it stays set for the test.
    ::setenv("FEISHU_OPEN_BASE_URL", feishu.BaseURL().c_str(), 1);
    channel = NewFeishu("cli_app", "secret", log);
    velk.account = "acct-1";
    store = OpenState(host.Dir() + "/state").first;
    runner = std::make_unique<Runner>(velk, log, clock);
    runner->state = store.get();
    runner->feishu = channel.get();
  }
  ~RunnerFixture() override { ::unsetenv("FEISHU_OPEN_BASE_URL"); }

  void TearDown() override {
    if (!HasFailure()) return;
    std::lock_guard l(m);
    for (const auto& line : lines) std::cerr << line;
  }

  // The log lines that hold `what`.
  std::vector<std::string> logged(std::string_view what) {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
  }

  // The card or text JSON a message create or update carried.
  static std::string content(const fakefeishu::Call& c) {
    auto doc = base::JsonDoc::Parse(c.body);
    return doc ? base::MemberString(doc->root(), "content") : "";
  }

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
  std::unique_ptr<Feishu> channel;
  std::unique_ptr<State> store;
  std::unique_ptr<Runner> runner;
  base::Context ctx = base::Context::Background(clock);
};

}  // namespace feishu
