#include "plugins/feishu/openplatform/longconn.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "app/pkg/net/http.h"
#include "app/pkg/net/websocket.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "plugins/feishu/openplatform/client.h"
#include "plugins/feishu/openplatform/codes.h"
#include "plugins/feishu/openplatform/frame.h"

namespace openplatform {

using std::chrono::seconds;

namespace {

base::Error clientError(std::int64_t code, std::string text) {
  return base::Error::WithPayload(std::move(text), ClientError{code});
}

base::Duration jitter(std::int64_t nonceSeconds) {
  if (nonceSeconds <= 0) return {};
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
  // When the protocol last showed the connection alive: a pong or a data frame. The WebSocket's own
  // control frames prove nothing, as a peer can keep answering them while events stop.
  std::shared_ptr<std::atomic<base::Mono::rep>> arrived = std::make_shared<std::atomic<base::Mono::rep>>(0);
};

LongConn::LongConn(std::string appID, std::string appSecret, LongConnOptions opts)
    : appID_(std::move(appID)), secret_(std::move(appSecret)), opts_(std::move(opts)), cfg_(opts_.config) {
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
    if (auto m = base::Member(root, key); m && (m->is_int64() || m->is_uint64())) {
      std::int64_t v = base::MemberInt(root, key);
      if (!positive || v > 0) field = v;
    }
  };
  set("ReconnectCount", cfg_.reconnectCount, false);
  set("ReconnectInterval", cfg_.reconnectInterval, false);
  set("ReconnectNonce", cfg_.reconnectNonce, false);
  set("PingInterval", cfg_.pingInterval, true);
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
  link->serviceID = static_cast<std::int32_t>(std::strtol(net::Query(url->target, "service_id").c_str(), nullptr, 10));
  net::WsOptions wo;
  wo.timeout = opts_.timeout;
  wo.env = opts_.env;
  auto conn = net::DialWebSocket(ctx, *url, std::move(wo));
  if (!conn) {
    const auto* r = conn.error().Find<net::HandshakeRefusal>();
    if (!r) return base::Fail(conn.error());
    std::string hs = HeaderValue(r->headers, "Handshake-Status");
    int status = hs.empty() ? r->status : std::atoi(hs.c_str());
    std::int64_t auth = std::atoll(HeaderValue(r->headers, "Handshake-Autherrcode").c_str());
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
  bool connectedBefore = false;
  std::int64_t attempts = 0;
  base::Error last;
  while (!ctx.Done()) {
    if (attempts > 0) {
      auto cfg = Config();
      if (cfg.reconnectCount >= 0 && attempts > cfg.reconnectCount)
        return base::Error::Wrap("gave up reconnecting", last);
      // The first attempt after a failure waits a random part of the nonce, so that many clients do
      // not come back at once; later ones wait the interval.
      auto wait = attempts == 1 ? jitter(cfg.reconnectNonce) : base::Duration(seconds(cfg.reconnectInterval));
      if (wait > base::Duration::zero() && !ctx.Sleep(wait)) break;
    }
    auto link = connect(ctx);
    if (!link) {
      if (ctx.Done()) break;
      if (link.error().Find<ClientError>()) return link.error();
      last = link.error();
      opts_.report.Warn(ctx, {"long connection failed, ", last});
      if (!opts_.autoReconnect) return last;
      ++attempts;
      continue;
    }
    attempts = 0;
    call(connectedBefore ? opts_.onReconnected : opts_.onReady);
    connectedBefore = true;
    base::Error err = serve(ctx, **link, inbox);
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

base::Error LongConn::serve(const base::Context& ctx, Link& link, Inbox& inbox) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto conn = link.conn;
  base::Signal wake;  // the configuration changed
  std::mutex deadMu;
  base::Error dead;
  base::TaskGroup local;

  auto ping = [&] {
    Frame f;
    f.service = link.serviceID;
    f.method = kMethodControl;
    f.SetHeader("type", "ping");
    if (auto err = conn->Write(cctx, EncodeFrame(f)); err && !cctx.Done())
      opts_.report.Warn(cctx, {"ping failed, ", err});
  };

  // One timer task: pings every PingInterval, and closes a connection on which nothing arrived for
  // three intervals (peers report connections that stay open while events stop).
  local.Go([&] {
    auto& clock = cctx.clock();
    ping();
    base::Mono lastPing = clock.Monotonic();
    while (!cctx.Done()) {
      base::Duration interval = seconds(Config().pingInterval);
      base::Mono arrived{base::Mono::duration(link.arrived->load())};
      base::Mono now = clock.Monotonic();
      if (now - arrived >= 3 * interval) {
        std::lock_guard l(deadMu);
        dead = base::Error::Format("nothing arrived for {} s", 3 * Config().pingInterval);
        conn->Close();
        return;
      }
      if (now - lastPing >= interval) {
        ping();
        lastPing = now;
        continue;
      }
      auto next = std::min(lastPing + interval, arrived + 3 * interval);
      if (base::Select(cctx, {&wake}, next - now) == base::kSelectDone) return;
    }
  });

  struct Parts {
    std::vector<std::optional<std::string>> parts;
    base::Mono since;
  };
  std::map<std::string, Parts> split;

  base::Error err;
  for (;;) {
    auto msg = conn->Read(cctx);
    if (!msg) {
      err = msg.error();
      break;
    }
    base::Mono now = cctx.clock().Monotonic();
    auto alive = [&] { link.arrived->store(now.time_since_epoch().count()); };
    if (!msg->binary) continue;
    auto frame = DecodeFrame(msg->data);
    if (!frame) {
      opts_.report.Warn(cctx, {frame.error()});
      continue;
    }
    std::string type = frame->Header("type");
    if (frame->method == kMethodControl) {
      if (type == "pong") alive();
      if (type == "pong" && !frame->payload.empty()) {
        apply(frame->payload);
        wake.Send();
      }
      continue;
    }
    if (frame->method == kMethodData) alive();
    if (frame->method != kMethodData || (type != "event" && type != "card")) continue;

    std::string payload = std::move(frame->payload);
    int sum = std::atoi(frame->Header("sum").c_str());
    if (sum > 1) {
      for (auto it = split.begin(); it != split.end();)
        it = now - it->second.since > opts_.partsKept ? split.erase(it) : std::next(it);
      int seq = std::atoi(frame->Header("seq").c_str());
      if (seq < 0 || seq >= sum) continue;
      auto& p = split[frame->Header("message_id")];
      if (p.parts.size() != static_cast<std::size_t>(sum)) p = Parts{std::vector<std::optional<std::string>>(sum), now};
      p.parts[seq] = std::move(payload);
      bool whole = std::all_of(p.parts.begin(), p.parts.end(), [](const auto& x) { return x.has_value(); });
      if (!whole) continue;
      payload.clear();
      for (auto& x : p.parts) payload += *x;
      split.erase(frame->Header("message_id"));
    }
    frame->payload.clear();
    // The frame's acknowledgement is written on this connection, whenever the inbox says.
    inbox.Put(std::move(payload), now,
              [conn, report = opts_.report, f = std::move(*frame), now](const base::Context& c, int code,
                                                                        const std::string& answer) {
                acknowledge(c, *conn, report, f, code, answer, millisSince(c, now));
              });
  }
  cancel();
  conn->Close();
  local.Wait();
  std::lock_guard l(deadMu);
  return dead ? dead : err;
}

}  // namespace openplatform
