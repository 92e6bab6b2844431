#include "plugins/feishu/openplatform/longconn.h"

#include <gtest/gtest.h>

#include "app/pkg/net/server_test.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/frame.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/support/support.h"

namespace openplatform {
namespace {

using fakefeishu::FakeFeishu;
using fakefeishu::PushOptions;
using fakefeishu::Reply;
using namespace std::chrono_literals;

std::string messageEvent(const std::string& id, std::string text = "hi") {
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

const char* kPress = R"({"schema":"2.0","header":{"event_type":"card.action.trigger"},"event":{"operator":{"open_id":"ou_1"},"action":{"value":{"k":"x"}}}})";

// Ack reads an acknowledgement's payload.
struct Ack {
  std::int64_t code;
  std::optional<std::string> data;
};
Ack readAck(const Frame& f) {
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

struct LongConnTest : ::testing::Test {
  FakeFeishu fake;
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
  std::mutex m;
  std::vector<std::string> hooks;
  base::Error result;
  std::atomic<bool> returned{false};
  base::FakeClock clock;  // outlives the client's tasks
  Gate gate;              // as the handlers that use it
  std::unique_ptr<LongConn> lc;
  base::CancelFunc stop;
  base::TaskGroup tasks;  // last: joined first, while the client still exists

  void TearDown() override {
    stop();
    tasks.Wait();
  }

  // advanceUntil moves the test clock by step until done() holds (the client's timers may be set a
  // little after the moment the test looks, so one big step could pass them by), at most limit.
  template <class Pred>
  bool advanceUntil(base::Duration step, base::Duration limit, Pred done) {
    for (base::Duration moved{}; moved < limit; moved += step) {
      if (done()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  std::vector<std::string> Hooks() {
    std::lock_guard l(m);
    return hooks;
  }
  LongConnOptions options() {
    LongConnOptions o;
    o.dispatcher = dispatcher;
    o.domain = fake.BaseURL() + "/";
    o.config.reconnectNonce = 0;
    o.config.reconnectInterval = 0;
    o.env = [](const char*) { return std::string(); };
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

TEST_F(LongConnTest, AMessageIsAcknowledgedOnceHandled) {
  dispatcher->OnMessageReceive(gate.handler());
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  EXPECT_FALSE(fake.WaitAck(seq, 100ms)) << "not while the handler runs";
  gate.release.Send();
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->seqID, seq);
  EXPECT_EQ(ack->logID, seq * 10 + 7);
  EXPECT_EQ(ack->service, 77);
  EXPECT_EQ(ack->method, kMethodData);
  EXPECT_EQ(ack->Header("type"), "event");
  EXPECT_EQ(ack->Header("trace_id"), "trace_" + std::to_string(seq));
  EXPECT_FALSE(ack->Header("biz_rt").empty());
  auto a = readAck(*ack);
  EXPECT_EQ(a.code, 200);
  EXPECT_FALSE(a.data);
}

TEST_F(LongConnTest, ASlowHandlersMessageIsAcknowledgedTwoSecondsAfterItArrived) {
  dispatcher->OnMessageReceive(gate.handler());
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  auto acked = [&] { return fake.WaitAck(seq, 0ms).has_value(); };
  EXPECT_FALSE(advanceUntil(100ms, 1900ms, acked)) << "not before two seconds";
  EXPECT_TRUE(advanceUntil(100ms, 300ms, acked));
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack);
  EXPECT_EQ(readAck(*ack).code, 200);
  EXPECT_GE(std::stoll(ack->Header("biz_rt")), 2000);
  gate.release.Send();
  stop();
  tasks.Wait();
  int acks = 0;
  for (const auto& f : fake.Received()) acks += f.method == kMethodData;
  EXPECT_EQ(acks, 1) << "acknowledged once, not again when handled";
}

TEST_F(LongConnTest, MessagesAreHandledOneAtATimeInArrivalOrderAcrossAReconnection) {
  std::atomic<bool> ctxAlive{false};
  dispatcher->OnMessageReceive([&, h = gate.handler()](const base::Context& ctx, const MessageReceiveEvent& e) {
    auto err = h(ctx, e);
    ctxAlive = !ctx.Done();
    return err;
  });
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  auto first = fake.PushEvent(messageEvent("om_1"));
  auto second = fake.PushEvent(messageEvent("om_2"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  EXPECT_EQ(base::Select(base::Context::Background(), {&gate.entered}, 100ms), base::kSelectTimeout)
      << "the second waits for the first";
  EXPECT_EQ(gate.Got(), std::vector<std::string>{"om_1"});

  // The connection is replaced while the first is handled: the queue and its worker live on.
  fake.Drop();
  ASSERT_TRUE(fake.WaitConnections(2));
  auto third = fake.PushEvent(messageEvent("om_3"));
  for (int i = 0; i < 2; ++i) {
    gate.release.Send();
    ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  }
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(third));
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
  EXPECT_TRUE(ctxAlive);
  (void)first;
  (void)second;  // acknowledged, if at all, on the connection that is gone

  // The run's end ends a waiting handler, and Start returns only after it.
  fake.PushEvent(messageEvent("om_4"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  stop();
  tasks.Wait();
  EXPECT_FALSE(ctxAlive);
  EXPECT_TRUE(result.ok()) << result.Text();
}

TEST_F(LongConnTest, AMessageFindingTheQueueFullIsLeftForFeishuToDeliverAgain) {
  dispatcher->OnMessageReceive(gate.handler());
  auto warned = std::make_shared<std::atomic<int>>(0);
  struct Count : Logger {
    explicit Count(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    std::shared_ptr<std::atomic<int>> n;
    void Debug(const base::Context&, LogValues) override {}
    void Info(const base::Context&, LogValues) override {}
    void Error(const base::Context&, LogValues) override {}
    void Warn(const base::Context&, LogValues v) override {
      if (Join(v).starts_with("the event queue is full")) ++*n;
    }
  };
  auto o = options();
  o.report = Reporter(std::make_shared<Count>(warned), LogLevel::Warn);
  o.inbox.queue = 1;
  start(std::move(o));
  ASSERT_TRUE(fake.WaitConnections(1));

  auto handled = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));  // the worker holds om_1
  auto queued = fake.PushEvent(messageEvent("om_2"));            // the queue's one place
  auto refused = fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(testsupport::Eventually("the warning", [&] { return *warned == 1; }));
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(handled));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(queued));
  EXPECT_FALSE(fake.WaitAck(refused, 100ms)) << "no acknowledgement: Feishu delivers it again";
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2"}));

  // Feishu's delivery again is taken and handled.
  auto again = fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(again));
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
}

TEST_F(LongConnTest, ButtonPressesRunBesideMessagesAFewAtATime) {
  dispatcher->OnMessageReceive(gate.handler());
  std::atomic<int> running{0};
  base::Signal pressed, go;
  dispatcher->OnCardAction([&](const base::Context& ctx, const CardActionEvent&) -> base::Result<CardActionResponse> {
    ++running;
    pressed.Send();
    base::Select(ctx, {&go});
    return CardActionResponse{};
  });
  auto o = options();
  o.inbox.presses = 1;
  start(std::move(o));
  ASSERT_TRUE(fake.WaitConnections(1));

  fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  auto first = fake.PushEvent(kPress, PushOptions{"card", 1, {}});
  ASSERT_TRUE(pressed.Wait(base::Context::Background())) << "a press does not wait for the message";
  auto second = fake.PushEvent(kPress, PushOptions{"card", 1, {}});
  EXPECT_FALSE(fake.WaitAck(second, 100ms)) << "one press at a time: the second is left unanswered";
  EXPECT_EQ(running, 1);
  go.Send();
  ASSERT_TRUE(fake.WaitAck(first));
  gate.release.Send();
  stop();
  tasks.Wait();
}

TEST_F(LongConnTest, SplitPayloadIsJoinedInOrder) {
  base::Signal handled;
  std::string text;
  dispatcher->OnMessageReceive([&](const base::Context&, const MessageReceiveEvent& e) {
    text = e.message.content;
    handled.Send();
    return base::Error();
  });
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  std::string long_text(3000, 'x');
  long_text += "end";
  auto seq = fake.PushEvent(messageEvent("om_1", long_text), PushOptions{"event", 3, {2, 0, 1}});
  ASSERT_TRUE(handled.Wait(base::Context::Background()));
  EXPECT_NE(text.find("xxxend"), std::string::npos);
  ASSERT_TRUE(fake.WaitAck(seq));
  stop();
  tasks.Wait();
  int acks = 0;
  for (const auto& f : fake.Received()) acks += f.method == kMethodData;
  EXPECT_EQ(acks, 1);
}

TEST_F(LongConnTest, ButtonPressIsAnsweredWithTheHandlersAnswer) {
  std::atomic<int> n{0};
  dispatcher->OnCardAction([&](const base::Context&, const CardActionEvent&) -> base::Result<CardActionResponse> {
    if (n++ == 0) return CardActionResponse{Toast{"info", "已提交"}};
    return CardActionResponse{};
  });
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  auto first = fake.WaitAck(fake.PushEvent(kPress, PushOptions{"card", 1, {}}));
  ASSERT_TRUE(first);
  auto a = readAck(*first);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, base::Base64(R"({"toast":{"type":"info","content":"已提交"}})"));
  // A frame typed "event" carrying a button press is the same press.
  auto second = fake.WaitAck(fake.PushEvent(kPress));
  ASSERT_TRUE(second);
  EXPECT_EQ(readAck(*second).data, base::Base64("{}"));
  stop();
  tasks.Wait();
}

TEST_F(LongConnTest, PongConfigChangesThePingInterval) {
  fake.SetPong(R"({"PingInterval":5,"ReconnectNonce":0})");
  start(clock);
  ASSERT_TRUE(fake.WaitPings(1));  // right after connecting
  ASSERT_TRUE(testsupport::Eventually("the pong's ping interval", [&] { return lc->Config().pingInterval == 5; }));
  // The next ping comes within 5 s of test time (120 s without the pong's say).
  EXPECT_TRUE(advanceUntil(250ms, 6s, [&] { return fake.Pings() >= 2; }));
  for (const auto& f : fake.Received())
    if (f.Header("type") == "ping") {
      EXPECT_EQ(f.service, 77);  // the service_id of the address
      EXPECT_EQ(f.method, kMethodControl);
    }
}

TEST_F(LongConnTest, DroppedSocketReconnects) {
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  fake.Drop();
  ASSERT_TRUE(fake.WaitConnections(2));
  ASSERT_TRUE(testsupport::Eventually("four link hooks", [&] { return Hooks().size() >= 4; }));
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"ready", "disconnected", "reconnecting", "reconnected"}));
  EXPECT_EQ(fake.Count("endpoint"), 2u);  // every attempt asks for a new address
  auto ep = fake.Calls("endpoint")[0];
  EXPECT_EQ(ep.Header("locale"), "zh");
  EXPECT_EQ(ep.body, R"({"AppID":"cli_app","AppSecret":"s3cret"})");
  stop();
  tasks.Wait();
  EXPECT_EQ(Hooks().back(), "disconnected");
  EXPECT_TRUE(result.ok());
}

TEST_F(LongConnTest, SilentConnectionIsReplaced) {
  fake.SetSilent(true);
  fake.SetWsPings(true);  // the WebSocket itself stays lively: that proves nothing of the protocol
  start(clock);
  ASSERT_TRUE(fake.WaitPings(1));
  ASSERT_TRUE(fake.WaitWsPongs(3));
  // Pings go out every 120 s; after three intervals without a frame the connection is replaced.
  // Small steps: the pings' own 10 s write deadlines run on this clock too, and big steps would let
  // them pass before a busy machine has even written the ping.
  auto dropped = [&] { return Hooks().size() >= 2; };
  EXPECT_FALSE(advanceUntil(1s, 350s, dropped));
  EXPECT_TRUE(advanceUntil(1s, 60s, dropped));
  ASSERT_TRUE(fake.WaitConnections(2));  // the clock stands still: nothing waits on it now
  ASSERT_TRUE(testsupport::Eventually("four link hooks", [&] { return Hooks().size() >= 4; }));
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"ready", "disconnected", "reconnecting", "reconnected"}));
  EXPECT_GE(fake.Pings(), 3u);
}

TEST_F(LongConnTest, ClientErrorsEndTheRunPassingOnesAreRetried) {
  struct Case {
    const char* name;
    const char* route;
    Reply reply;
    bool ends;
    const char* text;
  } cases[] = {
      {"bad credentials", "endpoint", Reply::Code(200, 10003, "app secret invalid"), true,
       "endpoint refused with code 10003 (app secret invalid)"},
      {"server busy", "endpoint", Reply::Code(200, 1, "busy"), false, ""},
      {"server busy too", "endpoint", Reply::Code(200, 1000040343, "busy"), false, ""},
      {"endpoint down", "endpoint", Reply::Code(503, 0), false, ""},
      {"no address", "endpoint", Reply::Body(200, R"({"code":0,"data":{}})"), false, ""},
      {"too many connections", "ws",
       Reply::Code(514, 0, "", {{"Handshake-Status", "514"}, {"Handshake-Autherrcode", "1000040350"}}), true,
       "too many long connections, code 1000040350"},
      {"forbidden", "ws", Reply::Code(403, 0, "", {{"Handshake-Status", "403"}, {"Handshake-Msg", "no"}}), true,
       "long connection refused with HTTP 403 (no)"},
      {"handshake failed", "ws", Reply::Code(500, 0), false, ""},
  };
  for (auto& c : cases) {
    FakeFeishu f;
    f.Script(c.route, c.reply);
    auto o = options();
    o.domain = f.BaseURL();
    LongConn lc("cli_app", "s3cret", o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    base::TaskGroup g;
    g.Go([&] { err = lc.Start(ctx); });
    if (c.ends) {
      g.Wait();
      EXPECT_TRUE(err.Find<ClientError>()) << c.name;
      EXPECT_EQ(err.Text(), c.text) << c.name;
      EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
    } else {
      EXPECT_TRUE(f.WaitConnections(1)) << c.name;
      cancel();
      g.Wait();
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    }
  }
}

TEST_F(LongConnTest, OverTlsOnlyAnEncryptedAddressIsDialled) {
  // An endpoint reached over TLS that hands out a clear-text address (its query carries the ticket).
  auto tls = net::test::ServerTls(net::test::Certs::Get().localhost);
  std::string address = fake.BaseURL().replace(0, 4, "ws") + "/ws?device_id=d1&service_id=77&ticket=t";
  net::test::Server endpoint([&](net::test::tcp::socket& s) {
    boost::asio::ssl::stream<net::test::tcp::socket&> stream(s, *tls);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) net::test::Answer(stream, 200, R"({"code":0,"data":{"URL":")" + address + R"("}})");
  });
  auto o = options();
  o.domain = endpoint.Address("https", "localhost");
  o.autoReconnect = false;
  LongConn lc("cli_app", "s3cret", o);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);  // were it dialled, it would hold
  base::Error err = lc.Start(ctx);
  EXPECT_EQ(err.Text(), "endpoint address is not wss");
  EXPECT_EQ(fake.Count("ws"), 0u);
}

}  // namespace
}  // namespace openplatform
