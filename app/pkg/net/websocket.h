#pragma once
// A WebSocket client connection (ws or wss). After the upgrade the connection runs on an I/O
// thread of its own, so one task can read while others write; writes go out one at a time.
#include <chrono>
#include <memory>
#include <string>

#include "app/pkg/net/http.h"
#include "app/pkg/net/url.h"
#include "base/context.h"

namespace net {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Rides on the error of a refused upgrade, and only when the server's response head was read.
struct HandshakeRefusal {
  int status = 0;
  Headers headers;
};

struct WsOptions {
  Headers headers;                                    // sent with the upgrade request
  base::Duration timeout = std::chrono::seconds(10);  // dial with handshake, and each write
  std::size_t maxMessage = 16 << 20;
  Env env = OsEnv;  // proxy choice
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next text or binary message; pings are answered on the way. The end of ctx closes the
  // connection and returns at once.
  virtual base::Result<WsMessage> Read(const base::Context& ctx) = 0;
  // Sends one message (binary or text); safe from any task while another reads.
  virtual base::Error Write(const base::Context& ctx, std::string data, bool binary = true) = 0;
  // Close drops the connection; pending reads and writes fail.
  virtual void Close() = 0;
};

// DialWebSocket connects (through the proxy that opts.env names, if any) and upgrades. A refused
// upgrade reads "websocket handshake refused, HTTP %d" and carries a HandshakeRefusal; any other
// failure, the end of ctx included, reads "websocket handshake: why" or the dial's error.
base::Result<std::shared_ptr<WsConn>> DialWebSocket(const base::Context& ctx, const Url& url, WsOptions opts);

}  // namespace net
