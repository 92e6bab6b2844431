#include "testing/fakefeishu/fakefeishu.h"

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/pkg/net/internal/conn.h"
#include "app/pkg/net/stream_teardown.h"
#include "base/json.h"
#include "testing/support/loopback.h"

namespace fakefeishu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

std::map<std::string, std::string> Call::Form() const {
  std::map<std::string, std::string> out;
  std::string ct = Header("Content-Type");
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return out;
  std::string delim = "--" + ct.substr(b + 9);
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    auto next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    auto n = head.find("name=\"");
    if (n != std::string::npos) {
      auto e = head.find('"', n + 6);
      out[head.substr(n + 6, e - n - 6)] = body.substr(headEnd + 4, next - headEnd - 4);
      if (auto f = head.find("filename=\""); f != std::string::npos)
        out["filename"] = head.substr(f + 10, head.find('"', f + 10) - f - 10);
    }
    pos = next + 2;
  }
  return out;
}

struct FakeFeishu::Impl {
  explicit Impl(ServeOptions o) : opts(std::move(o)) {
    if (opts.cert.empty()) return;
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(opts.cert));
    tls->use_private_key(asio::buffer(opts.key), asio::ssl::context::pem);
  }

  ServeOptions opts;
  std::unique_ptr<asio::ssl::context> tls;  // set: https and wss
  testsupport::Loopback loop;
  asio::io_context& ioc = loop.Context();

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, std::vector<Call>> calls;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::int64_t expire = 7200;
  std::string clientConfig = R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":0,"ReconnectNonce":0})";
  std::string pong;
  bool silent = false;
  bool wsPings = false;
  std::size_t wsPongs = 0;
  std::uint64_t counter = 0;
  std::uint64_t nextSeq = 1000;
  std::size_t connections = 0;
  std::size_t pings = 0;
  std::vector<Frame> received;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> sent;  // by SeqID

  // The open long connection; touched only on the I/O thread.
  struct Out {
    bool ping = false;  // a WebSocket ping rather than a message
    std::string bytes;
    std::uint64_t seq = 0;  // the frame's SeqID, noted once written
  };
  // A connection's stream: TLS or not, decided when it is accepted. It stays where it is, as the
  // TLS layer refers to its socket.
  using StreamPtr = std::shared_ptr<net::Stream>;
  struct Ws {
    StreamPtr stream;
    websocket::stream<net::Stream&> ws;
    std::deque<Out> out;
    explicit Ws(StreamPtr s) : stream(std::move(s)), ws(*stream) {}
  };
  std::shared_ptr<Ws> current;
  bool connected = false;  // guarded by m

  std::string base() const {
    return (tls ? "https://" : "http://") + opts.host + ":" + std::to_string(loop.Port());
  }

  std::optional<Reply> next(const std::string& route) {
    std::lock_guard l(m);
    auto& q = scripts[route];
    if (q.empty()) return std::nullopt;
    Reply r = q.front();
    q.pop_front();
    return r;
  }

  void record(const std::string& route, Call c) {
    c.at = std::chrono::steady_clock::now();
    std::lock_guard l(m);
    calls[route].push_back(std::move(c));
    cv.notify_all();
  }

  static std::string route(const http::request<http::string_body>& req) {
    std::string_view t = req.target();
    if (auto s = t.find("://"); s != std::string_view::npos && t.front() != '/') {  // as a proxy sees it
      t.remove_prefix(s + 3);
      t.remove_prefix(std::min(t.size(), t.find('/')));
    }
    std::string_view path = t.substr(0, t.find('?'));
    if (path == "/open-apis/auth/v3/tenant_access_token/internal") return "token";
    if (path == "/open-apis/im/v1/messages" && req.method() == http::verb::post) return "create";
    if (path.starts_with("/open-apis/im/v1/messages/") && req.method() == http::verb::patch) return "update";
    if (path == "/open-apis/im/v1/files") return "upload";
    if (path == "/callback/ws/endpoint") return "endpoint";
    return "";
  }

  // The default JSON answer of a route, with the reply's code and message.
  std::string answer(const std::string& r, const Reply& rep) {
    base::JsonWriter w;
    w.BeginObject().Key("code").Int(rep.code).Key("msg").String(rep.msg);
    std::uint64_t n;
    {
      std::lock_guard l(m);
      n = ++counter;
    }
    if (rep.code == 0) {
      if (r == "token") {
        std::lock_guard l(m);
        w.Key("tenant_access_token").String("t-" + std::to_string(n)).Key("expire").Int(expire);
      } else if (r == "create") {
        w.Key("data").BeginObject().Key("message_id").String("om_" + std::to_string(n)).EndObject();
      } else if (r == "upload") {
        w.Key("data").BeginObject().Key("file_key").String("file_" + std::to_string(n)).EndObject();
      } else if (r == "endpoint") {
        std::lock_guard l(m);
        w.Key("data").BeginObject().Key("URL").String(base().replace(0, 4, "ws") + "/ws?device_id=d" +
                                                      std::to_string(n) + "&service_id=77&access_key=secret");
        w.Key("ClientConfig").Raw(clientConfig).EndObject();
      }
    }
    w.EndObject();
    return w.take();
  }

  asio::awaitable<void> session(tcp::socket sock) {
    ErrorCode ec;
    sock.set_option(tcp::no_delay(true), ec);  // answers and frames go out at once, as a real server's do
    auto stream = std::make_shared<net::Stream>(ioc);
    stream->socket().assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), sock.release(), ec);
    if (ec) co_return;
    if (tls) {
      co_await stream->UseTls(*tls).async_handshake(asio::ssl::stream_base::server,
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      co_await http::async_read(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await wsSession(std::move(stream), std::move(req));
        co_return;
      }
      std::string r = route(req);
      Call c{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      record(r.empty() ? "unknown" : r, std::move(c));
      Reply rep = next(r).value_or(Reply{});
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard l(m);
        if (auto it = delays.find(r); it != delays.end()) delay = it->second;
      }
      if (delay.count() > 0) {
        asio::steady_timer t(ioc, delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (rep.drop) {
        stream->socket().close(ec);
        co_return;
      }
      http::response<http::string_body> res(r.empty() ? http::status::not_found : http::status(rep.status), 11);
      for (const auto& [k, v] : rep.headers) res.set(k, v);
      if (!res.count(http::field::content_type)) res.set(http::field::content_type, "application/json");
      res.body() = rep.body ? *rep.body : answer(r, rep);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  void send(const std::shared_ptr<Ws>& w, std::string bytes, bool ping = false, std::uint64_t seq = 0) {
    w->out.push_back({ping, std::move(bytes), seq});
    if (w->out.size() == 1) asio::co_spawn(ioc, writer(w), asio::detached);
  }

  asio::awaitable<void> writer(std::shared_ptr<Ws> w) {
    while (!w->out.empty()) {
      ErrorCode ec;
      if (w->out.front().ping)
        co_await w->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await w->ws.async_write(asio::buffer(w->out.front().bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (std::uint64_t seq = w->out.front().seq; seq && !ec) {
        std::lock_guard l(m);
        sent[seq] = std::chrono::steady_clock::now();
        cv.notify_all();
      }
      w->out.pop_front();
      if (ec) {
        w->out.clear();
        co_return;
      }
    }
  }

  asio::awaitable<void> wsSession(StreamPtr stream, http::request<http::string_body> req) {
    Call c{"GET", std::string(req.target()), "", {}};
    for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    record("ws", std::move(c));
    ErrorCode ec;
    auto rep = next("ws");
    if (rep && !rep->drop && rep->status != 101) {
      http::response<http::string_body> res(http::status(rep->status), 11);
      for (const auto& [k, v] : rep->headers) res.set(k, v);
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto w = std::make_shared<Ws>(std::move(stream));
    w->ws.binary(true);
    co_await w->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (rep && rep->drop) {  // a connection that ends as soon as it is open
      w->stream->socket().close(ec);
      co_return;
    }
    {
      std::lock_guard l(m);
      ++connections;
      connected = true;
      cv.notify_all();
    }
    current = w;
    w->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard l(m);
      ++wsPongs;
      cv.notify_all();
    });
    asio::co_spawn(ioc, pinger(w), asio::detached);
    beast::flat_buffer buf;
    for (;;) {
      co_await w->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto f = openplatform::DecodeFrame(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      if (!f) continue;
      bool ping = f->method == openplatform::kMethodControl && f->Header("type") == "ping";
      std::string pongPayload;
      {
        std::lock_guard l(m);
        received.push_back(*f);
        if (ping) ++pings;
        pongPayload = pong;
        ping = ping && !silent;
        cv.notify_all();
      }
      if (ping) {
        Frame p;
        p.service = f->service;
        p.method = openplatform::kMethodControl;
        p.SetHeader("type", "pong");
        p.payload = pongPayload;
        send(w, openplatform::EncodeFrame(p));
      }
    }
    if (current == w) {
      current.reset();
      std::lock_guard l(m);
      connected = false;
      cv.notify_all();
    }
  }

  // pinger sends WebSocket pings while they are asked for and the connection is the open one.
  asio::awaitable<void> pinger(std::shared_ptr<Ws> w) {
    asio::steady_timer t(ioc);
    while (current == w) {
      t.expires_after(10ms);
      ErrorCode ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      bool on;
      {
        std::lock_guard l(m);
        on = wsPings;
      }
      if (on && current == w) send(w, "", true);
    }
  }

  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred p) const {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, p);
  }
};

FakeFeishu::FakeFeishu(ServeOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {
  impl_->loop.Start([impl = impl_.get()](tcp::socket s) { return impl->session(std::move(s)); });
}

// The I/O thread ends before the state its sessions use goes.
FakeFeishu::~FakeFeishu() { impl_->loop.Stop(); }

std::string FakeFeishu::BaseURL() const { return impl_->base(); }

void FakeFeishu::Script(const std::string& route, Reply r) {
  std::lock_guard l(impl_->m);
  impl_->scripts[route].push_back(std::move(r));
}

std::vector<Call> FakeFeishu::Calls(const std::string& route) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->calls.find(route);
  return it == impl_->calls.end() ? std::vector<Call>{} : it->second;
}

std::size_t FakeFeishu::Count(const std::string& route) const { return Calls(route).size(); }

bool FakeFeishu::WaitCalls(const std::string& route, std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] {
    auto it = impl_->calls.find(route);
    return it != impl_->calls.end() && it->second.size() >= n;
  });
}

void FakeFeishu::SetTokenExpire(std::int64_t seconds) {
  std::lock_guard l(impl_->m);
  impl_->expire = seconds;
}

void FakeFeishu::SetDelay(const std::string& route, std::chrono::milliseconds d) {
  std::lock_guard l(impl_->m);
  impl_->delays[route] = d;
}

void FakeFeishu::SetClientConfig(std::string json) {
  std::lock_guard l(impl_->m);
  impl_->clientConfig = std::move(json);
}

void FakeFeishu::SetPong(std::string json) {
  std::lock_guard l(impl_->m);
  impl_->pong = std::move(json);
}

void FakeFeishu::SetSilent(bool silent) {
  std::lock_guard l(impl_->m);
  impl_->silent = silent;
}

void FakeFeishu::SetWsPings(bool on) {
  std::lock_guard l(impl_->m);
  impl_->wsPings = on;
}

bool FakeFeishu::WaitWsPongs(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->wsPongs >= n; });
}

std::size_t FakeFeishu::Connections() const {
  std::lock_guard l(impl_->m);
  return impl_->connections;
}

bool FakeFeishu::WaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->connections >= n && impl_->connected; });
}

bool FakeFeishu::Connected() const {
  std::lock_guard l(impl_->m);
  return impl_->connected;
}

void FakeFeishu::PushFrame(const Frame& f) {
  asio::post(impl_->ioc, [this, bytes = openplatform::EncodeFrame(f), seq = f.seqID]() mutable {
    if (impl_->current) impl_->send(impl_->current, std::move(bytes), false, seq);
  });
}

std::optional<std::chrono::steady_clock::time_point> FakeFeishu::Sent(std::uint64_t seq) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->sent.find(seq);
  if (it == impl_->sent.end()) return std::nullopt;
  return it->second;
}

std::uint64_t FakeFeishu::PushEvent(std::string payload, PushOptions o) {
  std::uint64_t seq;
  {
    std::lock_guard l(impl_->m);
    seq = ++impl_->nextSeq;
  }
  int parts = std::max(1, o.parts);
  std::vector<std::string> pieces;
  std::size_t size = (payload.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) pieces.push_back(payload.substr(std::min(payload.size(), i * size), size));
  std::vector<int> order = o.order;
  if (order.empty())
    for (int i = 0; i < parts; ++i) order.push_back(i);
  for (int i : order) {
    Frame f;
    f.seqID = seq;
    f.logID = seq * 10 + 7;
    f.service = 77;
    f.method = openplatform::kMethodData;
    f.SetHeader("type", o.type);
    f.SetHeader("message_id", "msg_" + std::to_string(seq));
    f.SetHeader("sum", std::to_string(parts));
    f.SetHeader("seq", std::to_string(i));
    f.SetHeader("trace_id", "trace_" + std::to_string(seq));
    f.payload = pieces[i];
    PushFrame(f);
  }
  return seq;
}

std::optional<Frame> FakeFeishu::WaitAck(std::uint64_t seq, std::chrono::milliseconds limit) const {
  std::optional<Frame> out;
  impl_->waitFor(limit, [&] {
    for (const auto& f : impl_->received)
      if (f.method == openplatform::kMethodData && f.seqID == seq) {
        out = f;
        return true;
      }
    return false;
  });
  return out;
}

std::size_t FakeFeishu::Pings() const {
  std::lock_guard l(impl_->m);
  return impl_->pings;
}

bool FakeFeishu::WaitPings(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->pings >= n; });
}

std::vector<Frame> FakeFeishu::Received() const {
  std::lock_guard l(impl_->m);
  return impl_->received;
}

void FakeFeishu::Drop() {
  asio::post(impl_->ioc, [this] {
    if (impl_->current) {
      ErrorCode ec;
      impl_->current->stream->socket().close(ec);
    }
  });
}

}  // namespace fakefeishu
