#include "app/pkg/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "app/pkg/net/internal/conn.h"
#include "base/signal.h"
#include "testing/support/raw.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace test = testsupport;
using Server = test::RawServer;
using test::tcp;
namespace websocket = test::beast::websocket;

WsOptions options(Headers headers = {}) {
  WsOptions o;
  o.headers = std::move(headers);
  o.env = NoEnv;
  return o;
}

Url address(const Server& s, const std::string& target = "/ws") { return *ParseUrl(s.Address("ws") + target); }

// readUpgrade reads the upgrade request; an empty one when that fails.
test::HttpRequest readUpgrade(tcp::socket& s) { return test::ReadRequest(s).value_or(test::HttpRequest{}); }

TEST(WebSocket, CarriesTextAndBinaryBothWaysWhileAnotherTaskReadsAndAnswersPings) {
  std::mutex m;
  std::string auth, target, pong;
  base::Signal ponged;
  Server s([&](tcp::socket& sock) {
    auto req = readUpgrade(sock);
    websocket::stream<tcp::socket&> ws(sock);
    ws.control_callback([&](websocket::frame_type kind, test::beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard l(m);
      pong = std::string(payload);
      ponged.Send();
    });
    ErrorCode ec;
    ws.accept(req, ec);
    {
      std::lock_guard l(m);
      auth = std::string(req[test::http::field::authorization]);
      target = std::string(req.target());
    }
    ws.ping("are you there", ec);
    // Echoes every message with its own type.
    for (;;) {
      test::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      ws.binary(ws.got_binary());
      ws.write(buf.data(), ec);
    }
  });
  auto conn = DialWebSocket(base::Context::Background(), address(s, "/ws?x=1"), options({{"Authorization", "Bearer k"}}));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<WsMessage> got;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      auto msg = (*conn)->Read(base::Context::Background());
      if (!msg) return;
      got.push_back(*msg);
    }
  });
  ASSERT_FALSE((*conn)->Write(base::Context::Background(), std::string("bin\0ary", 7)));
  ASSERT_FALSE((*conn)->Write(base::Context::Background(), "text", false));
  ASSERT_FALSE((*conn)->Write(base::Context::Background(), std::string(1 << 20, 'x')));
  reader.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].binary);
  EXPECT_EQ(got[0].data, std::string("bin\0ary", 7));
  EXPECT_FALSE(got[1].binary);
  EXPECT_EQ(got[1].data, "text");
  EXPECT_EQ(got[2].data.size(), 1u << 20);
  // The pong may come after the echoes: the server sees it at its next read.
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(ponged.Wait(wait));
  std::lock_guard l(m);
  EXPECT_EQ(auth, "Bearer k");
  EXPECT_EQ(target, "/ws?x=1");
  EXPECT_EQ(pong, "are you there");
}

TEST(WebSocket, AMessageOverTheLimitEndsTheRead) {
  Server s([&](tcp::socket& sock) {
    websocket::stream<tcp::socket&> ws(sock);
    ErrorCode ec;
    ws.accept(ec);
    ws.write(asio::buffer(std::string(11, 'x')), ec);
    test::WaitForEnd(sock);
  });
  auto o = options();
  o.maxMessage = 10;
  auto conn = DialWebSocket(base::Context::Background(), address(s), o);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto msg = (*conn)->Read(base::Context::Background());
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().Text().starts_with("websocket read: ")) << msg.error().Text();
}

TEST(WebSocket, TheEndOfTheContextOrCloseEndsAPendingReadAtOnce) {
  base::Signal ended;
  Server s([&](tcp::socket& sock) {
    websocket::stream<tcp::socket&> ws(sock);
    ErrorCode ec;
    ws.accept(ec);
    test::WaitForEnd(sock);  // says nothing
    ended.Send();
  });
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "Close" : "cancel");
    auto conn = DialWebSocket(base::Context::Background(), address(s), options());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<WsMessage> msg;
    std::thread reader([&, ctx = ctx] { msg = (*conn)->Read(ctx); });
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; an end before it ends it alike
    if (byClose)
      (*conn)->Close();
    else
      cancel();
    reader.join();
    ASSERT_FALSE(msg);
    if (!byClose) {
      EXPECT_EQ(msg.error().Text(), "websocket read: context canceled");
    }
    EXPECT_TRUE(ended.Wait(base::Context::Background()));  // the connection is closed, not just left
    EXPECT_TRUE((*conn)->Write(base::Context::Background(), "late"));
  }
}

// An upgrade is refused only when the server's response head was read; every other failure,
// the caller's own end included, is one where the server was not reached.
TEST(WebSocket, AnUpgradeIsRefusedOnlyByAResponseHead) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request was read; empty: stall until the end
    bool shut = false;   // shut the connection instead
    int status = 0;      // the refusal's status, 0 for none
    const char* text = nullptr;
    bool deadline = false;
  };
  const Case cases[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nHandshake-Msg: no\r\nContent-Length: 0\r\n\r\n", false, 403,
       "websocket handshake refused, HTTP 403"},
      {"not an upgrade", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "websocket handshake refused, HTTP 200"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, 500,
       "websocket handshake refused, HTTP 500"},
      {"dropped", "", true, 0, nullptr},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", false, 0, nullptr},
      {"cancelled", "", false, 0, "websocket handshake: context canceled"},
      {"timed out", "", false, 0, "websocket handshake: context deadline exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Signal reached;
    Server s([&](tcp::socket& sock) {
      readUpgrade(sock);
      ErrorCode ec;
      if (!c.answer.empty()) asio::write(sock, asio::buffer(c.answer), ec);
      if (c.shut) sock.shutdown(tcp::socket::shutdown_both, ec);
      reached.Send();
      test::WaitForEnd(sock);
    });
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    base::Result<std::shared_ptr<WsConn>> conn;
    std::thread dial([&, ctx = ctx] { conn = DialWebSocket(ctx, address(s), options()); });
    if (!c.answer.empty() || c.shut) {
      dial.join();
    } else {
      ASSERT_TRUE(reached.Wait(base::Context::Background()));
      if (c.deadline)
        clock.Advance(10s);
      else
        cancel();
      dial.join();
    }
    ASSERT_FALSE(conn);
    const auto* refusal = conn.error().Find<HandshakeRefusal>();
    if (c.status) {
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->status, c.status);
    } else {
      EXPECT_EQ(refusal, nullptr);
      EXPECT_TRUE(conn.error().Text().starts_with("websocket handshake: ")) << conn.error().Text();
    }
    if (c.text) {
      EXPECT_EQ(conn.error().Text(), c.text);
    }
    if (c.status == 403) {
      EXPECT_EQ(HeaderValue(refusal->headers, "handshake-msg"), "no");
    }
  }
  auto http = DialWebSocket(base::Context::Background(), *ParseUrl("http://127.0.0.1:1/"), options());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(), "not a websocket address");
}

}  // namespace
}  // namespace net
