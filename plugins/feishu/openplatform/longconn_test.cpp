#include "plugins/feishu/openplatform/longconn.h"

#include <gtest/gtest.h>

#include "plugins/feishu/openplatform/longconn_test.h"

namespace openplatform {
namespace {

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
