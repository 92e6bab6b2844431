/*
 * Wires one pass of the bridge to the fake host and the fake Feishu. The constructor goes in order
 * of need: the store and the channel first, as the pairing, the voice steps and the status line
 * are built on references to them. The pairing and the status line need each other, so they are
 * joined by lambdas that read the member when called. RoadFixture adds the message road on first
 * use, with a posting task that its TearDown stops.
 */
#include "testing/bridge/fixture.h"

#include <iostream>

#include "base/json.h"

namespace feishu {

BridgeFixture::BridgeFixture() : velk(client::Client::NewSocket(host.SocketPath(), "t")) {
  initVelk();
  velk.takeAccount("acct-1");
  channel = NewFeishu("cli_app", "secret", log, feishu.BaseURL());
  auto st = OpenState(host.Dir() + "/state", log);
  EXPECT_OK(st);
  if (st) store = std::move(*st);
  // reporter() may be handed over here although status is still null, as its lambda looks at
  // status when a report is made. With codes {"A", "B"} the first two calls give A and B, and the
  // third falls to newCode().
  pairing = std::make_unique<Pairing>(velk, *store, channel->AppID(), clock, log, reporter(), [this] {
    if (codes.empty()) return newCode();
    std::string c = codes.front();
    codes.erase(codes.begin());
    return c;
  });
  voice = std::make_unique<VoiceSteps>(shared(), std::make_unique<SpokenSpeech>());
  status = std::make_unique<StatusLine>(
      velk, *store, [this] { return pairing->code(); }, log, [this] { return voice->voiceStatus(); });
}

void BridgeFixture::withVoice(const VoiceSettingsMap& settings) {
  dashscope = std::make_unique<fakedashscope::FakeDashScope>();
  auto at = dashscopeAt(dashscope->BaseURL());
  ASSERT_OK(at);
  voice->newVoice(host.Dir() + "/state", "sk-test", *at);
  voice->applyVoice(ctx, settings);
}

std::vector<std::string> BridgeFixture::created(std::string_view msgType) {
  std::vector<std::string> out;
  for (const auto& c : feishu.Calls("create")) {
    auto doc = base::JsonDoc::Parse(c.body);
    if (doc && base::MemberString(doc->root(), "msg_type") == msgType) out.push_back(c.body);
  }
  return out;
}

void BridgeFixture::TearDown() {
  if (!HasFailure()) return;
  std::lock_guard l(m);
  for (const auto& line : lines) std::cerr << line;
}

std::vector<std::string> BridgeFixture::logged(std::string_view what) {
  std::lock_guard l(m);
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

std::string BridgeFixture::content(const fakefeishu::Call& c) {
  auto doc = base::JsonDoc::Parse(c.body);
  return doc ? base::MemberString(doc->root(), "content") : "";
}

void RoadFixture::bindMe() {
  ASSERT_OK(store->Update([](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt}; }));
}

Inbound& RoadFixture::road() {
  if (!road_) {
    road_ = std::make_unique<Inbound>(shared(), *pairing);
    posting_.Go([this, c = poster_.first] { road_->post(c); });
  }
  return *road_;
}

void RoadFixture::TearDown() {
  // The cancel has to come first, as Wait lasts as long as post runs. The base then prints the
  // lines the task logged on its way out.
  poster_.second();
  posting_.Wait();
  BridgeFixture::TearDown();
}

}  // namespace feishu
