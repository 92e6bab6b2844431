#pragma once
// What the tests of the long connection and its inbox share: a fake Feishu to connect to, a client
// on a task, message and press events, and a handler that waits for the test's word.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/frame.h"
#include "plugins/feishu/openplatform/longconn.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/support/raw.h"
#include "testing/support/support.h"

namespace openplatform {
namespace {

using fakefeishu::FakeFeishu;
using fakefeishu::PushOptions;
using fakefeishu::Reply;
using namespace std::chrono_literals;

inline std::string messageEvent(const std::string& id, std::string text = "hi") {
  base::JsonWriter content;
  content.BeginObject().Key("text").String(text).EndObject();
  base::JsonWriter w;
  w.BeginObject().Key("schema").String("2.0");
  w.Key("header").BeginObject().Key("event_type").String("im.message.receive_v1").EndObject();
  w.Key("event").BeginObject().Key("message").BeginObject().Key("message_id").String(id);
  w.Key("message_type").String("text").Key("content").String(content.str()).EndObject().EndObject();
  w.EndObject();
  return w.take();
}

constexpr const char* kPress = R"({"schema":"2.0","header":{"event_type":"card.action.trigger"},"event":{"operator":{"open_id":"ou_1"},"action":{"value":{"k":"x"}}}})";

// Ack reads an acknowledgement's payload.
struct Ack {
  std::int64_t code;
  std::optional<std::string> data;
};
inline Ack readAck(const Frame& f) {
  auto doc = base::JsonDoc::Parse(f.payload);
  EXPECT_TRUE(doc) << f.payload;
  Ack a{base::MemberInt(doc->root(), "code"), std::nullopt};
  if (auto d = base::Member(doc->root(), "data")) a.data = std::string(d->get_string().value());
  return a;
}

// A message handler that stands for the bridge: it notes each message and waits for the test's
// word before it returns, as the bridge waits for the host to take the INPUT.
struct Gate {
  std::mutex m;
  std::vector<std::string> got;
  base::Signal entered, release;
  Dispatcher::MessageHandler handler() {
    return [this](const base::Context& ctx, const MessageReceiveEvent& e) {
      {
        std::lock_guard l(m);
        got.push_back(e.message.messageID);
      }
      entered.Send();
      base::Select(ctx, {&release});
      return base::Error();
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard l(m);
    return got;
  }
};

// Warnings keeps the client's warnings.
struct Warnings : Logger {
  std::mutex m;
  std::vector<std::string> lines;
  void Debug(const base::Context&, LogValues) override {}
  void Info(const base::Context&, LogValues) override {}
  void Error(const base::Context&, LogValues) override {}
  void Warn(const base::Context&, LogValues v) override {
    std::lock_guard l(m);
    lines.push_back(Join(v));
  }
  bool Has(std::string_view prefix) {
    std::lock_guard l(m);
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return true;
    return false;
  }
};

// OwnRun holds a client of its own against another fake, on a clock of its own.
struct OwnRun {
  base::FakeClock clock;
  std::unique_ptr<LongConn> lc;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background(clock));
  base::Error err;
  base::TaskGroup tasks;  // last: joined first
  OwnRun(LongConnOptions o, const FakeFeishu& f) {
    o.domain = f.BaseURL();
    lc = std::make_unique<LongConn>("cli_app", "s3cret", std::move(o));
    tasks.Go([this] { err = lc->Start(ctx.first); });
  }
  ~OwnRun() { (void)Stop(); }
  base::Error Stop() {
    ctx.second();
    tasks.Wait();
    return err;
  }
};

struct LongConnTest : ::testing::Test {
  FakeFeishu fake;
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
  std::mutex m;
  std::vector<std::string> hooks;
  base::Error result;
  std::atomic<bool> returned{false};
  base::FakeClock clock;  // outlives the client's tasks
  std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
  Gate gate;              // as the handlers that use it
  std::unique_ptr<LongConn> lc;
  base::CancelFunc stop;
  base::TaskGroup tasks;  // last: joined first, while the client still exists

  void TearDown() override {
    stop();
    tasks.Wait();
  }

  ::testing::AssertionResult advanceUntil(std::string_view what, base::Duration step, base::Duration limit,
                                          const std::function<bool()>& done) {
    return testsupport::AdvanceUntil(what, clock, step, limit, done);
  }
  // reconnected moves the test clock past the wait before the next attempt, until the n-th
  // connection is open.
  ::testing::AssertionResult reconnected(std::size_t n) {
    return advanceUntil("connection " + std::to_string(n), 250ms, 60s,
                        [&] { return fake.Connections() >= n && fake.Connected(); });
  }

  std::vector<std::string> Hooks() {
    std::lock_guard l(m);
    return hooks;
  }
  LongConnOptions options() {
    LongConnOptions o;
    o.dispatcher = dispatcher;
    o.domain = fake.BaseURL() + "/";
    o.report = Reporter(warnings, LogLevel::Warn);
    o.config.reconnectNonce = o.config.reconnectInterval = kMinReconnect;  // until the endpoint says
    o.env = net::NoEnv;
    auto hook = [this](const char* name) {
      return [this, name] {
        std::lock_guard l(m);
        hooks.emplace_back(name);
      };
    };
    o.onReady = hook("ready");
    o.onReconnecting = hook("reconnecting");
    o.onReconnected = hook("reconnected");
    o.onDisconnected = hook("disconnected");
    return o;
  }
  // start runs the client on a task until its context ends; stop() ends it.
  base::Context start(base::Clock& clock = base::SystemClock()) { return start(options(), clock); }
  base::Context start(LongConnOptions o, base::Clock& clock = base::SystemClock()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    stop = std::move(cancel);
    lc = std::make_unique<LongConn>("cli_app", "s3cret", std::move(o));
    tasks.Go([this, ctx] {
      result = lc->Start(ctx);
      returned = true;
    });
    return ctx;
  }
};

}  // namespace
}  // namespace openplatform
