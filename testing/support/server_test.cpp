/*
 * Runs the fakes' server on real loopback sockets and checks both ends of a connection. The echo
 * handler serves the first test, where the net client sends a request and then opens a WebSocket
 * over TLS. The second test blocks three handlers in different calls, then expects Stop to wake
 * them all. There dial performs a real WebSocket handshake, while connectTo sends raw bytes and
 * leaves the descriptor to its caller.
 */
#include "testing/support/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "app/pkg/net/http.h"
#include "app/pkg/net/websocket.h"
#include "testing/support/certs.h"
#include "testing/support/support.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A failed dial records a non-fatal failure and gives null, so callers assert on the pointer
// before using it. The parsed URL is dereferenced unchecked: address must be well formed.
std::shared_ptr<net::WsConn> dial(const std::string& address) {
  net::WsOptions o;
  o.env = net::NoEnv;
  auto ws = net::DialWebSocket(base::Context::Background(), *net::ParseUrl(address), o);
  EXPECT_TRUE(ws) << ws.error().Text();
  return ws ? *ws : nullptr;
}

// A handler that answers requests with what it read and echoes WebSocket messages.
void echo(Conn& c) {
  while (auto req = c.Read()) {
    if (req->webSocket) {
      auto ws = c.Accept(*req);
      if (!ws) return;
      while (auto m = ws->Read())
        if (!ws->Write(*m)) return;
      // After the upgrade the connection carries WebSocket frames, so the handler must not go back
      // to reading requests from it.
      return;
    }
    Response res{.status = 201, .headers = {{"X-Seen", req->method + " " + req->path + " " + req->QueryValue("a")}},
                 .body = req->body};
    res.close = !req->keepAlive;
    if (!c.Write(res) || !req->keepAlive) return;
  }
}

// Over TLS (the fake open platform's https and wss), with the real client on the other side.
TEST(HttpServer, AnswersAndUpgradesOverTls) {
  const Cert& cert = Certs::Get().localhost;
  HttpServer server(echo, {.cert = cert.cert, .key = cert.key});
  std::string at = "localhost:" + std::to_string(server.Port());

  auto client = net::HttpClient::New("https://" + at, {.env = net::NoEnv});
  ASSERT_TRUE(client) << client.error().Text();
  // The path stops before the question mark and QueryValue decodes %41 to A, hence "POST /x A" in
  // X-Seen.
  auto r = client->Do(base::Context::Background(), {"POST", "/x?a=%41", {}, "body"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(net::HeaderValue(r->headers, "x-seen"), "POST /x A");
  EXPECT_EQ(r->body, "body");

  auto ws = dial("wss://" + at + "/ws");
  ASSERT_TRUE(ws);
  for (bool binary : {true, false}) {
    // Write gives an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(ws->Write(base::Context::Background(), "hello", binary));
    auto m = ws->Read(base::Context::Background());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->data, "hello");
    EXPECT_EQ(m->binary, binary);
  }
}

// connectTo opens a connection to 127.0.0.1 and sends bytes on it.
int connectTo(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of ending the test
  // process with SIGPIPE.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Stop ends every way a handler can wait: held, paused, reading a WebSocket.
TEST(HttpServer, StopEndsEveryWaitingHandler) {
  // Handlers change these from their own threads, so they are atomic; declared before the server,
  // they are destroyed after it.
  std::atomic<int> waiting{0}, ended{0};
  std::atomic<bool> pauseCut{false};
  HttpServer server([&](Conn& c) {
    auto req = c.Read();
    if (!req) return;
    if (req->path == "/hold") {
      ++waiting;
      c.Hold();
    } else if (req->path == "/pause") {
      ++waiting;
      pauseCut = !c.Pause(1h);
    } else if (auto ws = c.Accept(*req)) {
      ++waiting;
      while (ws->Read()) {
      }
    }
    ++ended;
  });
  int hold = connectTo(server.Port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  int pause = connectTo(server.Port(), "GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  auto ws = dial("ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws");
  ASSERT_TRUE(ws);
  // Without this wait Stop could come before a handler had read its request, and the counts below
  // would fall short.
  ASSERT_TRUE(Eventually("every handler waits", [&] { return waiting == 3; }));

  server.Stop();
  // No polling is needed, since Stop returns only after the handlers did.
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(pauseCut);
  char byte;
  // Zero is an orderly close and a negative result an error such as a reset; both mean the
  // connection ended.
  EXPECT_LE(::recv(hold, &byte, 1, 0), 0) << "the held connection ended";
  EXPECT_FALSE(ws->Read(base::Context::Background())) << "the WebSocket ended";
  ::close(hold);
  ::close(pause);
}

}  // namespace
}  // namespace testsupport
