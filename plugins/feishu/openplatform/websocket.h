#pragma once
// A WebSocket client connection (ws or wss). After the handshake the connection runs on its own I/O
// thread, so one task can read while others write; writes are queued and go out one at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "plugins/feishu/openplatform/http.h"
#include "plugins/feishu/openplatform/url.h"

namespace openplatform {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// HandshakeRefusal rides on the error of a refused handshake: the HTTP status and the headers by
// which the server explains itself.
struct HandshakeRefusal {
  int status = 0;
  Headers headers;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Read gives the next text or binary message; pings are answered on the way. The end of ctx
  // closes the connection.
  virtual base::Result<WsMessage> Read(const base::Context& ctx) = 0;
  // Write sends one binary message; safe from any task.
  virtual base::Error Write(const base::Context& ctx, std::string data) = 0;
  // Close drops the connection; pending reads and writes fail.
  virtual void Close() = 0;
};

struct WsOptions {
  Headers headers;                   // sent with the handshake
  std::function<void()> onControl;   // a ping, pong or close frame arrived (I/O thread)
  base::Duration timeout = std::chrono::seconds(10);  // for the handshake and each write
};

base::Result<std::shared_ptr<WsConn>> DialWebSocket(const base::Context& ctx, const Url& url,
                                                    const std::optional<Url>& proxy, WsOptions opts);

}  // namespace openplatform
