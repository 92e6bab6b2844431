#pragma once
// The long connection: Feishu pushes events over a WebSocket that the app opens itself. The client
// asks the endpoint for an address, keeps the connection alive with pings, acknowledges every data
// frame, hands events to the dispatcher and reconnects after a failure until its context ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/pkg/net/url.h"
#include "base/context.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/events.h"
#include "plugins/feishu/openplatform/frame.h"
#include "plugins/feishu/openplatform/inbox.h"
#include "plugins/feishu/openplatform/log.h"

namespace openplatform {

// ClientConfig is the server's say on pings and reconnection, in seconds (-1 count: no limit). The
// intervals are kept within the bounds below, whatever the server says: a word of 0 must not make a
// tight loop of endpoint requests (each carries the app secret), nor a huge one keep the connection
// away for days.
inline constexpr std::int64_t kMinReconnect = 3, kMaxReconnect = 600;
inline constexpr std::int64_t kMinPing = 5, kMaxPing = 600;
struct ClientConfig {
  std::int64_t reconnectCount = -1;
  std::int64_t reconnectInterval = 120;
  std::int64_t reconnectNonce = 30;
  std::int64_t pingInterval = 120;
};

// ClientError marks a failure that trying again cannot mend (bad credentials, too many
// connections): it ends the run.
struct ClientError {
  std::int64_t code = 0;
};

struct LongConnOptions {
  std::shared_ptr<const Dispatcher> dispatcher;
  Reporter report;
  bool autoReconnect = true;
  std::function<void()> onReady, onReconnecting, onReconnected, onDisconnected;
  std::string domain;  // the open platform's address; empty: the default
  net::Env env = net::OsEnv;
  base::Duration timeout = std::chrono::seconds(10);
  SplitLimits split;    // what the parts of split payloads may take
  ClientConfig config;  // in force until the server says otherwise
  InboxOptions inbox;   // the order and the acknowledgement of events
};

class LongConn {
 public:
  LongConn(std::string appID, std::string appSecret, LongConnOptions opts);

  // Start holds the connection until ctx ends (no error) or a client error ends it. Attempts are at
  // least kMinReconnect apart, and the wait doubles while they fail (up to ten minutes); a
  // connection counts as a success once the server answered on it. Events go to the
  // dispatcher through one Inbox for the whole run, so that a message handled, or waiting, while its
  // connection is replaced is still handled and in order. Start returns only after every event
  // handler it started has returned.
  base::Error Start(const base::Context& ctx);

  // Config is the configuration in force (the endpoint's, then the pongs').
  ClientConfig Config() const;

 private:
  struct Link;
  struct Serving;
  base::Result<std::shared_ptr<Link>> connect(const base::Context& ctx);
  base::Error serve(const base::Context& ctx, Link& link, Inbox& inbox);
  void apply(std::string_view json);

  std::string appID_, secret_;
  LongConnOptions opts_;
  mutable std::mutex m_;
  ClientConfig cfg_;
};

}  // namespace openplatform
