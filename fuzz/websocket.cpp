// The WebSocket client's reading of what a server sends, over a real connection on 127.0.0.1: the
// upgrade answer, then messages, pings and closes in frames of any shape. The input is the bytes the
// server sends after the client's upgrade request; unless it begins with its own answer ("HTTP/",
// up to the blank line, "{accept}" standing for the key's proof), a correct upgrade answer goes
// first.
#include <sys/socket.h>

#include <string>
#include <thread>

#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "app/pkg/net/websocket.h"

namespace {

using namespace std::chrono_literals;

// serve answers one connection with the input, then reads until the client goes.
void serve(const fuzz::Peer& peer, const std::atomic<bool>& stop, std::string_view input) {
  int fd = peer.Accept(stop);
  if (fd < 0) return;
  std::string request = fuzz::Peer::ReadRequest(fd);
  std::string head;
  if (input.starts_with("HTTP/")) {
    auto end = input.find("\r\n\r\n");
    end = end == std::string_view::npos ? input.size() : end + 4;
    head = std::string(input.substr(0, end));
    input.remove_prefix(end);
    if (auto at = head.find("{accept}"); at != std::string::npos)
      head.replace(at, 8, fuzz::Peer::AcceptKey(fuzz::Peer::Header(request, "sec-websocket-key")));
  } else {
    head = fuzz::Peer::Upgrade(request);
  }
  fuzz::Peer::SendAll(fd, head + std::string(input));
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (fuzz::Peer::Readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Peer peer;
  std::string input(fuzz::Bytes(data, size));
  std::atomic<bool> stop{false};
  std::thread server(serve, std::cref(peer), std::cref(stop), std::string_view(input));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  net::Url url{"ws", "", "127.0.0.1", std::to_string(peer.port()), "/ws"};
  net::WsOptions opts;
  opts.timeout = 5s;
  opts.env = net::NoEnv;
  auto conn = net::DialWebSocket(ctx, url, opts);
  if (conn) {
    for (;;) {
      auto m = (*conn)->Read(ctx);
      if (!m) break;
      FUZZ_CHECK(m->data.size() <= size);
    }
    conn->reset();
  }
  stop = true;
  server.join();
  return 0;
}
