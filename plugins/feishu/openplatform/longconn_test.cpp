#include "plugins/feishu/openplatform/longconn.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/frame.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/support/raw.h"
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

TEST_F(LongConnTest, AMessageIsAcknowledgedOnceJournalledNotOnceHandled) {
  dispatcher->OnMessageReceive(gate.handler());
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack) << "while the handler runs";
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
  gate.release.Send();
}

TEST_F(LongConnTest, TheJournalKeepsEachMessageOnceAndRefusesWhatItCannotHold) {
  dispatcher->OnMessageReceive(gate.handler());
  auto o = options();
  o.inbox.journal = std::make_shared<MemoryJournal>(2);
  start(std::move(o));
  ASSERT_TRUE(fake.WaitConnections(1));

  auto first = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));  // om_1 stays in the journal meanwhile
  auto again = fake.PushEvent(messageEvent("om_1"));             // a delivery again: acknowledged, not kept
  auto second = fake.PushEvent(messageEvent("om_2"));
  auto refused = fake.PushEvent(messageEvent("om_3"));
  for (auto seq : {first, again, second}) ASSERT_TRUE(fake.WaitAck(seq));
  ASSERT_TRUE(testsupport::Eventually("the warning", [&] { return warnings->Has("the journal is full"); }));
  EXPECT_FALSE(fake.WaitAck(refused, 100ms)) << "no acknowledgement: Feishu delivers it again";
  gate.release.Send();
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();

  // Feishu's delivery again finds room, and is handled after the others.
  auto later = fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(later));
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
}

TEST_F(LongConnTest, WhatARunCutShortLeftIsHandledFirstByTheNext) {
  auto journal = std::make_shared<MemoryJournal>();
  dispatcher->OnMessageReceive(gate.handler());
  auto o = options();
  o.inbox.journal = journal;
  start(o);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto one = fake.PushEvent(messageEvent("om_1"));
  auto two = fake.PushEvent(messageEvent("om_2"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  ASSERT_TRUE(fake.WaitAck(one));
  ASSERT_TRUE(fake.WaitAck(two));
  stop();  // om_1's handler is cut short, om_2 never started
  tasks.Wait();
  EXPECT_EQ(journal->Pending().size(), 2u);

  start(o);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
    gate.release.Send();
  }
  ASSERT_TRUE(fake.WaitConnections(2));
  fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_1", "om_2", "om_3"}));
  EXPECT_TRUE(testsupport::Eventually("all done", [&] { return journal->Pending().empty(); }));
}

// A handler that cannot take an event yet (its state unreadable, say) leaves it at the head of the
// journal: it is offered again after a while, nothing behind it overtakes it, and once the handler
// takes it, the rest follow in order.
TEST_F(LongConnTest, AnEventItsHandlerCannotTakeYetStaysAtTheHeadAndIsOfferedAgain) {
  std::atomic<bool> ready{false};
  std::mutex tm;
  std::vector<std::string> tries;
  auto tried = [&] {
    std::lock_guard l(tm);
    return tries;
  };
  dispatcher->OnMessageReceive([&](const base::Context&, const MessageReceiveEvent& e) {
    {
      std::lock_guard l(tm);
      tries.push_back(e.message.messageID);
    }
    return ready ? base::Error() : base::Error::Wrap("state.json", NotYet());
  });
  auto journal = std::make_shared<MemoryJournal>();
  auto o = options();
  o.inbox.journal = journal;
  o.inbox.again = 20ms;
  start(o);
  ASSERT_TRUE(fake.WaitConnections(1));
  for (const char* id : {"om_1", "om_2", "om_3"}) ASSERT_TRUE(fake.WaitAck(fake.PushEvent(messageEvent(id))));
  ASSERT_TRUE(testsupport::Eventually("om_1 offered again", [&] { return tried().size() >= 3; }));
  for (const auto& id : tried()) EXPECT_EQ(id, "om_1");
  EXPECT_EQ(journal->Pending().size(), 3u);

  ready = true;
  ASSERT_TRUE(testsupport::Eventually("all handled", [&] { return journal->Pending().empty(); }));
  auto all = tried();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
  std::lock_guard l(warnings->m);
  EXPECT_EQ(std::count_if(warnings->lines.begin(), warnings->lines.end(),
                          [](const std::string& w) { return w.starts_with("an event waits to be handled"); }),
            1)
      << "said once, not at every try";
}

TEST_F(LongConnTest, MessagesAreHandledOneAtATimeInArrivalOrderAcrossAReconnection) {
  std::atomic<bool> ctxAlive{false};
  dispatcher->OnMessageReceive([&, h = gate.handler()](const base::Context& ctx, const MessageReceiveEvent& e) {
    auto err = h(ctx, e);
    ctxAlive = !ctx.Done();
    return err;
  });
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto first = fake.PushEvent(messageEvent("om_1"));
  auto second = fake.PushEvent(messageEvent("om_2"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  EXPECT_EQ(base::Select(base::Context::Background(), {&gate.entered}, 100ms), base::kSelectTimeout)
      << "the second waits for the first";
  EXPECT_EQ(gate.Got(), std::vector<std::string>{"om_1"});

  // The connection is replaced while the first is handled: the queue and its worker live on.
  fake.Drop();
  ASSERT_TRUE(reconnected(2));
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
  EXPECT_TRUE(advanceUntil("the second ping", 250ms, 6s, [&] { return fake.Pings() >= 2; }));
  for (const auto& f : fake.Received())
    if (f.Header("type") == "ping") {
      EXPECT_EQ(f.service, 77);  // the service_id of the address
      EXPECT_EQ(f.method, kMethodControl);
    }
}

TEST_F(LongConnTest, DroppedSocketReconnects) {
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  fake.Drop();
  ASSERT_TRUE(reconnected(2));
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
  EXPECT_FALSE(advanceUntil("the drop", 1s, 350s, dropped));
  EXPECT_TRUE(advanceUntil("the drop", 1s, 60s, dropped));
  ASSERT_TRUE(reconnected(2));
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
    OwnRun run(options(), f);
    if (c.ends) {
      run.tasks.Wait();
      EXPECT_TRUE(run.err.Find<ClientError>()) << c.name;
      EXPECT_EQ(run.err.Text(), c.text) << c.name;
      EXPECT_EQ(run.err.Text().find("s3cret"), std::string::npos);
    } else {
      EXPECT_TRUE(testsupport::AdvanceUntil("a connection", run.clock, 250ms, 60s, [&] { return f.Connected(); }))
          << c.name;
      EXPECT_TRUE(run.Stop().ok()) << c.name << ": " << run.err.Text();
    }
  }
}

TEST_F(LongConnTest, OverTlsOnlyAnEncryptedAddressIsDialled) {
  // An endpoint reached over TLS that hands out a clear-text address (its query carries the ticket).
  auto tls = testsupport::ServerTls(testsupport::Certs::Get().localhost);
  std::string address = fake.BaseURL().replace(0, 4, "ws") + "/ws?device_id=d1&service_id=77&ticket=t";
  testsupport::RawServer endpoint([&](testsupport::tcp::socket& s) {
    boost::asio::ssl::stream<testsupport::tcp::socket&> stream(s, *tls);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) testsupport::Answer(stream, 200, R"({"code":0,"data":{"URL":")" + address + R"("}})");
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

// A data frame as the server might send it, beyond what the fake's PushEvent makes.
Frame dataFrame(std::uint64_t seq, std::vector<std::pair<std::string, std::string>> headers, std::string payload,
                std::int32_t method = kMethodData) {
  Frame f;
  f.seqID = seq;
  f.service = 77;
  f.method = method;
  f.headers = std::move(headers);
  f.payload = std::move(payload);
  return f;
}

TEST_F(LongConnTest, FramesThatCannotBeHandledAreAnsweredWithAnErrorAndTheClientGoesOn) {
  dispatcher->OnMessageReceive(gate.handler());
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  struct {
    const char* name;
    Frame frame;
    const char* warning;
  } cases[] = {
      // Once a vector of two billion parts, before any second part came: the process ended.
      {"a sum of two billion",
       dataFrame(1, {{"type", "event"}, {"message_id", "m"}, {"sum", "2000000000"}, {"seq", "0"}}, "{}"),
       "split payload of 2000000000 parts refused"},
      {"a seq past the sum", dataFrame(2, {{"type", "event"}, {"message_id", "m"}, {"sum", "2"}, {"seq", "2"}}, "{}"),
       "split frame refused"},
      {"an unknown type", dataFrame(3, {{"type", "news"}}, "{}"), "data frame of the unknown type \"news\" refused"},
      {"an unknown method", dataFrame(4, {{"type", "event"}}, "{}", 7), "frame of the unknown method 7 refused"},
  };
  for (const auto& c : cases) {
    fake.PushFrame(c.frame);
    std::optional<Frame> ack;
    ASSERT_TRUE(testsupport::Eventually(c.name, [&] {
      for (const auto& f : fake.Received())
        if (f.seqID == c.frame.seqID && f.method != kMethodControl) ack = f;
      return ack.has_value();
    }));
    EXPECT_EQ(readAck(*ack).code, 500) << c.name;
    EXPECT_EQ(ack->method, c.frame.method) << c.name;
    EXPECT_TRUE(warnings->Has(c.warning)) << c.name;
  }
  auto seq = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack);
  EXPECT_EQ(readAck(*ack).code, 200);
  EXPECT_EQ(gate.Got(), std::vector<std::string>{"om_1"});
  EXPECT_EQ(fake.Connections(), 1u);
}

TEST_F(LongConnTest, AnIncompleteSplitPayloadGoesOnItsOwnTimer) {
  dispatcher->OnMessageReceive(gate.handler());
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(messageEvent("om_1"), PushOptions{"event", 2, {0}});  // its second part never comes
  // Frames are read in order: once the next one is acknowledged, the part was taken.
  ASSERT_TRUE(fake.WaitAck(fake.PushEvent(R"({"schema":"2.0","header":{"event_type":"im.message.message_read_v1"}})")));
  // No further frame arrives; the part still goes after ten seconds.
  auto droppedPart = [&] { return warnings->Has("incomplete split payloads dropped, 1"); };
  EXPECT_FALSE(advanceUntil("the part dropped", 250ms, 9s, droppedPart));
  EXPECT_TRUE(advanceUntil("the part dropped", 250ms, 2s, droppedPart));
  EXPECT_FALSE(fake.WaitAck(seq, 100ms)) << "left for the server to deliver again";
  EXPECT_TRUE(gate.Got().empty());
}

TEST_F(LongConnTest, ReconnectAttemptsAreBoundedPerMinute) {
  struct {
    const char* name;
    const char* config;  // what the endpoint says of reconnection
    Reply ws;
  } cases[] = {
      {"refused handshakes", R"({"ReconnectInterval":0,"ReconnectNonce":0})", Reply::Code(500, 0)},
      {"connections closed at once", R"({"ReconnectInterval":-5,"ReconnectNonce":-1000000000000})", Reply::Drop()},
  };
  for (auto& c : cases) {
    FakeFeishu f;
    f.SetClientConfig(c.config);
    for (int i = 0; i < 100; ++i) f.Script("ws", c.ws);
    OwnRun run(options(), f);
    (void)testsupport::AdvanceUntil("a minute of attempts", run.clock, 250ms, 60s, [] { return false; });
    (void)run.Stop();
    // Attempts at 0, 3, 9, 21 and 45 s: at least three seconds apart, the gap doubling.
    EXPECT_GE(f.Count("endpoint"), 3u) << c.name;
    EXPECT_LE(f.Count("endpoint"), 5u) << c.name;
  }
}

TEST_F(LongConnTest, DurationsFromTheServerAreKeptInBounds) {
  // A ping interval whose three times overflowed once closed the connection after every pong.
  fake.SetClientConfig(R"({"ReconnectInterval":99999999999,"ReconnectNonce":-7,"PingInterval":-1})");
  fake.SetPong(R"({"PingInterval":9300000000})");
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  ASSERT_TRUE(
      testsupport::Eventually("the pong's ping interval", [&] { return lc->Config().pingInterval == kMaxPing; }));
  auto cfg = lc->Config();
  EXPECT_EQ(cfg.reconnectInterval, kMaxReconnect);
  EXPECT_EQ(cfg.reconnectNonce, kMinReconnect);
  EXPECT_FALSE(
      advanceUntil("a disconnection", 1s, 30s, [&] { return !Hooks().empty() && Hooks().back() == "disconnected"; }));
  EXPECT_EQ(fake.Connections(), 1u);
}

}  // namespace
}  // namespace openplatform
