#include "plugins/feishu/openplatform/longconn.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "app/pkg/net/http.h"
#include "app/pkg/net/websocket.h"
#include "base/format.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/client.h"
#include "plugins/feishu/openplatform/codes.h"
#include "plugins/feishu/openplatform/frame.h"

namespace openplatform {

using std::chrono::seconds;

namespace {

// The acknowledgement of a frame that this client cannot handle: the server has its answer, and need
// not deliver the frame again.
constexpr int kAckFailed = 500;

// Repeated failures double the wait between attempts, up to this (no less than the longest interval).
constexpr base::Duration kMaxBackoff = std::chrono::seconds(kMaxReconnect);

ClientConfig bounded(ClientConfig c) {
  c.reconnectInterval = std::clamp(c.reconnectInterval, kMinReconnect, kMaxReconnect);
  c.reconnectNonce = std::clamp(c.reconnectNonce, kMinReconnect, kMaxReconnect);
  c.pingInterval = std::clamp(c.pingInterval, kMinPing, kMaxPing);
  return c;
}

// backoff is the wait after the n-th failure in a row (n from 1): the interval, doubled for each
// failure before it.
base::Duration backoff(std::int64_t intervalSeconds, std::int64_t n) {
  base::Duration wait = seconds(intervalSeconds);
  for (std::int64_t i = 1; i < n && wait < kMaxBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxBackoff);
}

base::Error clientError(std::int64_t code, std::string text) {
  return base::Error::WithPayload(std::move(text), ClientError{code});
}

base::Duration jitter(std::int64_t nonceSeconds) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard l(m);
  std::uniform_int_distribution<std::int64_t> d(0, nonceSeconds * 1000);
  return std::chrono::milliseconds(d(rng));
}

std::int64_t millisSince(const base::Context& ctx, base::Mono start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - start).count();
}

// acknowledge writes back a data frame as its acknowledgement: the same frame with the handling time
// in biz_rt and a payload of the code and the handler's answer. Reports go to a logger that keeps
// only their headline, so their informative part comes before any colon.
void acknowledge(const base::Context& ctx, net::WsConn& conn, const Reporter& report, Frame f, int code,
                 const std::string& answer, std::int64_t ms) {
  base::JsonWriter w;
  w.BeginObject().Key("code").Int(code).Key("headers").BeginObject().EndObject();
  if (!answer.empty()) w.Key("data").String(base::Base64(answer));
  w.EndObject();
  f.payload = w.take();
  f.SetHeader("biz_rt", std::to_string(ms));
  if (auto err = conn.Write(ctx, EncodeFrame(f)); err && !ctx.Done())
    report.Warn(ctx, {"acknowledgement failed, ", err});
}

}  // namespace

struct LongConn::Link {
  std::shared_ptr<net::WsConn> conn;
  std::int32_t serviceID = 0;
  bool answered = false;  // a pong or a data frame came: the server took this connection
  // When the protocol last showed the connection alive: a pong or a data frame. The WebSocket's own
  // control frames prove nothing, as a peer can keep answering them while events stop.
  std::shared_ptr<std::atomic<base::Mono::rep>> arrived = std::make_shared<std::atomic<base::Mono::rep>>(0);
};

LongConn::LongConn(std::string appID, std::string appSecret, LongConnOptions opts)
    : appID_(std::move(appID)), secret_(std::move(appSecret)), opts_(std::move(opts)), cfg_(bounded(opts_.config)) {
  if (opts_.domain.empty()) opts_.domain = std::string(kDefaultBase);
  while (!opts_.domain.empty() && opts_.domain.back() == '/') opts_.domain.pop_back();
}

ClientConfig LongConn::Config() const {
  std::lock_guard l(m_);
  return cfg_;
}

void LongConn::apply(std::string_view json) {
  auto doc = base::JsonDoc::Parse(json);
  if (!doc || !doc->root().is_object()) return;
  auto root = doc->root();
  std::lock_guard l(m_);
  auto set = [&](std::string_view key, std::int64_t& field, bool positive) {
    auto m = base::Member(root, key);
    if (!m || !(m->is_int64() || m->is_uint64())) return;
    // Beyond int64 is as large as it gets; the bounds take it from there.
    std::int64_t v = m->is_int64() ? m->get_int64().value_unsafe() : INT64_MAX;
    if (!positive || v > 0) field = v;
  };
  set("ReconnectCount", cfg_.reconnectCount, false);
  set("ReconnectInterval", cfg_.reconnectInterval, false);
  set("ReconnectNonce", cfg_.reconnectNonce, false);
  set("PingInterval", cfg_.pingInterval, true);
  cfg_ = bounded(cfg_);
}

base::Result<std::shared_ptr<LongConn::Link>> LongConn::connect(const base::Context& ctx) {
  auto http = net::HttpClient::New(opts_.domain, net::HttpOptions{opts_.timeout, 8 << 20, opts_.env});
  if (!http) return base::Fail(clientError(0, http.error().Text()));
  base::JsonWriter w;
  w.BeginObject().Key("AppID").String(appID_).Key("AppSecret").String(secret_).EndObject();
  auto res = http->Do(ctx, net::Request{"POST", "/callback/ws/endpoint",
                                   {{"locale", "zh"}, {"Content-Type", "application/json"}}, w.take()});
  if (!res) return base::Fail(base::Error::Wrap("endpoint", res.error()));
  if (res->status != 200) return base::Fail(base::Error::Format("endpoint answered HTTP {}", res->status));
  Answer a;
  auto doc = ReadAnswer(*res, a);
  if (!doc) return base::Fail(base::Error::Wrap("endpoint", doc.error()));
  if (a.code == 1 || a.code == kEndpointBusy)
    return base::Fail(base::Error::Format("endpoint busy, code {}", a.code));
  if (a.code != 0) return base::Fail(clientError(a.code, fmt::format("endpoint refused with code {} ({})", a.code, a.msg)));
  auto data = base::Member(doc->root(), "data");
  std::string address = data ? base::MemberString(*data, "URL") : "";
  if (address.empty()) return base::Fail(base::Error::New("endpoint gave no address"));
  if (auto cc = data ? base::Member(*data, "ClientConfig") : std::nullopt) apply(base::Serialize(*cc));

  auto url = net::ParseUrl(address);
  if (!url) return base::Fail(base::Error::Wrap("endpoint address", url.error()));
  // The address carries the connection's ticket: never in clear text when the platform is reached
  // over TLS.
  if (http->base().Tls() && url->scheme != "wss") return base::Fail(base::Error::New("endpoint address is not wss"));
  auto link = std::make_shared<Link>();
  auto service = ParseDecimal(net::Query(url->target, "service_id"));
  link->serviceID = service && *service <= INT32_MAX ? static_cast<std::int32_t>(*service) : 0;
  net::WsOptions wo;
  wo.timeout = opts_.timeout;
  wo.env = opts_.env;
  auto conn = net::DialWebSocket(ctx, *url, std::move(wo));
  if (!conn) {
    const auto* r = conn.error().Find<net::HandshakeRefusal>();
    if (!r) return base::Fail(conn.error());
    auto hs = ParseDecimal(HeaderValue(r->headers, "Handshake-Status"));
    std::int64_t status = hs.value_or(r->status);
    std::int64_t auth = ParseDecimal(HeaderValue(r->headers, "Handshake-Autherrcode")).value_or(0);
    std::string msg = HeaderValue(r->headers, "Handshake-Msg");
    if (status == kHandshakeTooMany && auth == kTooManyConnections)
      return base::Fail(clientError(auth, fmt::format("too many long connections, code {}", auth)));
    if (status == 403)
      return base::Fail(clientError(auth, fmt::format("long connection refused with HTTP 403 ({})", msg)));
    return base::Fail(base::Error::Format("long connection refused with status {} ({})", status, msg));
  }
  link->conn = std::move(*conn);
  link->arrived->store(ctx.clock().Monotonic().time_since_epoch().count());
  return link;
}

base::Error LongConn::Start(const base::Context& ctx) {
  Inbox inbox(ctx, opts_.dispatcher, opts_.report, opts_.inbox);  // its handlers end before Start returns
  auto call = [](const std::function<void()>& hook) {
    if (hook) hook();
  };
  auto& clock = ctx.clock();
  bool connectedBefore = false;
  std::int64_t attempts = 0;  // since the connection was lost
  std::int64_t failures = 0;  // in a row: attempts that gave no connection the server answered on
  base::Mono began;  // the last attempt
  base::Error last;
  while (!ctx.Done()) {
    if (attempts > 0) {
      auto cfg = Config();
      if (cfg.reconnectCount >= 0 && attempts > cfg.reconnectCount)
        return base::Error::Wrap("gave up reconnecting", last);
      // After a connection that served, a random part of the nonce, so that many clients do not come
      // back at once; after failures, the interval, doubled for each. Never sooner than the least
      // gap after the attempt before, whatever the server says or does.
      base::Duration wait = failures == 0 ? jitter(cfg.reconnectNonce) : backoff(cfg.reconnectInterval, failures);
      wait = std::max(wait, began + seconds(kMinReconnect) - clock.Monotonic());
      if (wait > base::Duration::zero() && !ctx.Sleep(wait)) break;
    }
    began = clock.Monotonic();
    auto link = connect(ctx);
    if (!link) {
      if (ctx.Done()) break;
      if (link.error().Find<ClientError>()) return link.error();
      last = link.error();
      opts_.report.Warn(ctx, {"long connection failed, ", last});
      if (!opts_.autoReconnect) return last;
      ++attempts;
      ++failures;
      continue;
    }
    call(connectedBefore ? opts_.onReconnected : opts_.onReady);
    connectedBefore = true;
    base::Error err = serve(ctx, **link, inbox);
    failures = (*link)->answered ? 0 : failures + 1;
    call(opts_.onDisconnected);
    if (ctx.Done()) break;
    last = err;
    opts_.report.Warn(ctx, {"long connection lost, ", err});
    if (!opts_.autoReconnect) return err;
    call(opts_.onReconnecting);
    attempts = 1;
  }
  return {};
}

// Serving is one connection being served: the frame loop on the caller's task and, beside it, the
// ping task and the split-expiry task, all three ending with the connection.
struct LongConn::Serving {
  Serving(LongConn& lc, Link& link, Inbox& inbox, base::Context ctx)
      : lc(lc), link(link), inbox(inbox), ctx(std::move(ctx)), conn(link.conn), splits(lc.opts_.split) {}

  // pings is the ping task: a ping every PingInterval, and the connection closed when nothing
  // arrived on it for three intervals (peers report connections that stay open while events stop).
  void pings();
  // expiries is the split-expiry task: incomplete split payloads go when they have waited long
  // enough, whether more frames come or not.
  void expiries();
  // frames is the frame loop: every frame read is handled until the connection fails.
  base::Error frames();
  // Why the ping task closed the connection, if it did.
  base::Error deadline();

 private:
  void ping();
  void reportDropped();
  // onData answers a data frame, or hands it to the inbox that answers it.
  void onData(Frame frame, base::Mono now);
  void alive(base::Mono now);

  LongConn& lc;
  Link& link;
  Inbox& inbox;
  const base::Context ctx;  // the connection's: ends with the frame loop
  const std::shared_ptr<net::WsConn> conn;
  base::Signal wake;  // the configuration changed
  std::mutex deadMu;
  base::Error dead;
  SplitSets splits;
  base::Signal waiting;  // a split payload waits for parts
};

void LongConn::Serving::reportDropped() {
  if (std::size_t n = splits.Dropped())
    lc.opts_.report.Warn(ctx, {"incomplete split payloads dropped, ", static_cast<std::int64_t>(n)});
}

void LongConn::Serving::ping() {
  Frame f;
  f.service = link.serviceID;
  f.method = kMethodControl;
  f.SetHeader("type", "ping");
  if (auto err = conn->Write(ctx, EncodeFrame(f)); err && !ctx.Done())
    lc.opts_.report.Warn(ctx, {"ping failed, ", err});
}

void LongConn::Serving::pings() {
  auto& clock = ctx.clock();
  ping();
  base::Mono lastPing = clock.Monotonic();
  while (!ctx.Done()) {
    base::Duration interval = seconds(lc.Config().pingInterval);
    base::Mono arrived{base::Mono::duration(link.arrived->load())};
    base::Mono now = clock.Monotonic();
    if (now - arrived >= 3 * interval) {
      std::lock_guard l(deadMu);
      dead = base::Error::Format("nothing arrived for {} s", 3 * lc.Config().pingInterval);
      conn->Close();
      return;
    }
    if (now - lastPing >= interval) {
      ping();
      lastPing = now;
      continue;
    }
    auto next = std::min(lastPing + interval, arrived + 3 * interval);
    if (base::Select(ctx, {&wake}, next - now) == base::kSelectDone) return;
  }
}

void LongConn::Serving::expiries() {
  auto& clock = ctx.clock();
  while (!ctx.Done()) {
    std::optional<base::Duration> wait;
    if (auto next = splits.Next()) wait = *next - clock.Monotonic();
    if (base::Select(ctx, {&waiting}, wait) == base::kSelectDone) return;
    splits.Expire(clock.Monotonic());
    reportDropped();
  }
}

void LongConn::Serving::alive(base::Mono now) {
  link.answered = true;
  link.arrived->store(now.time_since_epoch().count());
}

base::Error LongConn::Serving::frames() {
  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg) return msg.error();
    base::Mono now = ctx.clock().Monotonic();
    if (!msg->binary) continue;
    auto frame = DecodeFrame(msg->data);
    if (!frame) {
      lc.opts_.report.Warn(ctx, {frame.error()});
      continue;
    }
    if (frame->method != kMethodControl) {
      onData(std::move(*frame), now);
      continue;
    }
    if (frame->Header("type") != "pong") continue;
    alive(now);
    if (!frame->payload.empty()) {
      lc.apply(frame->payload);
      wake.Send();
    }
  }
}

void LongConn::Serving::onData(Frame frame, base::Mono now) {
  // Every frame but a control frame is answered, also one that cannot be handled: without an
  // answer the server delivers it again, for hours.
  std::string type = frame.Header("type");
  std::string payload = std::move(frame.payload);
  frame.payload.clear();
  base::Result<std::optional<std::string>> whole = std::optional<std::string>();
  if (frame.method != kMethodData)
    whole = base::Fail(base::Error::Format("frame of the unknown method {} refused", frame.method));
  else if (type != "event" && type != "card")
    whole =
        base::Fail(base::Error::Format("data frame of the unknown type {} refused", base::Quote(type.substr(0, 32))));
  else
    whole = splits.Add(frame, std::move(payload), now);
  if (frame.method == kMethodData) alive(now);
  reportDropped();
  auto ack = [conn = conn, report = lc.opts_.report, f = std::move(frame), now](const base::Context& c, int code,
                                                                                const std::string& answer) {
    acknowledge(c, *conn, report, f, code, answer, millisSince(c, now));
  };
  if (!whole) {
    lc.opts_.report.Warn(ctx, {whole.error()});
    ack(ctx, kAckFailed, "");
    return;
  }
  if (!*whole) {  // parts are missing: the expiry timer may have to come sooner
    waiting.Send();
    return;
  }
  // The frame's acknowledgement is written on this connection, whenever the inbox says.
  inbox.Put(std::move(**whole), std::move(ack));
}

base::Error LongConn::Serving::deadline() {
  std::lock_guard l(deadMu);
  return dead;
}

base::Error LongConn::serve(const base::Context& ctx, Link& link, Inbox& inbox) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  Serving s(*this, link, inbox, cctx);
  base::TaskGroup local;  // after s: joined before it goes
  local.Go([&s] { s.pings(); });
  local.Go([&s] { s.expiries(); });
  base::Error err = s.frames();
  cancel();
  link.conn->Close();
  local.Wait();
  if (auto dead = s.deadline()) return dead;
  return err;
}

}  // namespace openplatform
