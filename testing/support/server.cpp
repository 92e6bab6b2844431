// The fakes' server: the one unit that instantiates Beast's serving side for them, plain and over
// TLS; the fakes see only the plain types of server.h.
#include "testing/support/server.h"

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "app/pkg/net/http.h"
#include "app/pkg/net/url.h"
#include "base/strings.h"
#include "testing/support/listener.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;

namespace {

// The socket of a served connection: a type of its own, so that Beast ends a WebSocket over it
// through async_teardown below, which shuts the socket down and never closes it: the listener does.
struct servedSocket : asio::generic::stream_protocol::socket {
  using asio::generic::stream_protocol::socket::socket;
};
using ServedTls = asio::ssl::stream<servedSocket>;

template <class Handler>
void async_teardown(beast::role_type, servedSocket& s, Handler&& handler) {
  ErrorCode ec;
  s.shutdown(servedSocket::shutdown_both, ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

void beast_close_socket(servedSocket& s) {
  ErrorCode ignored;
  s.shutdown(servedSocket::shutdown_both, ignored);
}

// answerHead is an answer's status line and headers, up to the blank line.
std::string answerHead(const Response& r, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.close) out += "Connection: close\r\n";
  return out + "\r\n";
}

}  // namespace

// What the connections share with their server.
struct serverShared {
  asio::io_context io;
  std::size_t maxBody = 0;
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
};

// A served connection as Conn and WebSocket use it, whatever its stream: one implementation for
// plain connections and one for TLS (servedConn below). The asynchronous operations run on the
// server's I/O thread; the calls of the handler's thread wait for them.
struct ConnState : std::enable_shared_from_this<ConnState> {
  // A WebSocket message or ping waiting to go out.
  struct outgoing {
    bool ping = false;
    WebSocket::Message msg;
    std::function<void(bool)> written;
  };

  ConnState(serverShared& srv, std::chrono::steady_clock::time_point at) : srv(srv), accepted(at) {}
  virtual ~ConnState() = default;

  serverShared& srv;
  std::chrono::steady_clock::time_point accepted;

  // onIo runs f on the I/O thread and waits for it.
  template <class F>
  void onIo(F f) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(srv.io, [&] {
      f();
      done.set_value();
    });
    fut.get();
  }

  // await starts an asynchronous operation on the I/O thread, start(handler), and waits for its end.
  template <class Start>
  ErrorCode await(Start start) {
    std::promise<ErrorCode> done;
    auto fut = done.get_future();
    asio::post(srv.io, [&] { start([&done](ErrorCode ec, auto&&...) { done.set_value(ec); }); });
    return fut.get();
  }

  // On the handler's thread.
  virtual std::optional<Request> readRequest() = 0;
  virtual bool writeAll(const std::string& bytes) = 0;
  virtual void hold() = 0;
  virtual bool accept(const http::request<http::empty_body>& upgrade) = 0;
  virtual std::optional<WebSocket::Message> readMessage() = 0;
  // On the I/O thread.
  virtual void queue(outgoing o) = 0;
  virtual void onPong(std::function<void(std::string_view)> f) = 0;
  virtual void shut() = 0;
  virtual void end() = 0;  // pending operations end at once, and the socket goes back to the listener
};

namespace {

template <class Stream>
struct servedConn final : ConnState {
  template <class... Args>
  servedConn(serverShared& srv, std::chrono::steady_clock::time_point at, Args&&... args)
      : ConnState(srv, at), stream(srv.io, std::forward<Args>(args)...) {}

  Stream stream;
  beast::flat_buffer buf;  // what was read past the last request
  std::optional<websocket::stream<Stream&>> ws;
  // Touched only on the I/O thread: the messages and pings to go out, the first being written.
  std::deque<outgoing> out;
  bool ended = false;  // nothing more goes out

  servedSocket& socket() { return beast::get_lowest_layer(stream); }

  // open takes the connection's socket and, for TLS, makes the handshake.
  bool open(const asio::generic::stream_protocol& family, int fd) {
    ErrorCode ec;
    onIo([&] { socket().assign(family, fd, ec); });
    if (ec) return false;
    if constexpr (std::is_same_v<Stream, ServedTls>)
      ec = await([&](auto done) { stream.async_handshake(asio::ssl::stream_base::server, std::move(done)); });
    return !ec;
  }

  std::optional<Request> readRequest() override {
    http::request_parser<http::string_body> parser;
    parser.body_limit(srv.maxBody);
    if (await([&](auto done) { http::async_read(stream, buf, parser, std::move(done)); })) return std::nullopt;
    auto& msg = parser.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    r.keepAlive = msg.keep_alive();
    r.webSocket = websocket::is_upgrade(msg);
    return r;
  }

  bool writeAll(const std::string& bytes) override {
    return !await([&](auto done) { asio::async_write(stream, asio::buffer(bytes), std::move(done)); });
  }

  void hold() override {
    char scratch[512];
    while (!await([&](auto done) { stream.async_read_some(asio::buffer(scratch), std::move(done)); })) {
    }
  }

  bool accept(const http::request<http::empty_body>& upgrade) override {
    return !await([&](auto done) {
      ws.emplace(stream);
      ws->async_accept(upgrade, std::move(done));
    });
  }

  std::optional<WebSocket::Message> readMessage() override {
    beast::flat_buffer b;
    bool binary = false;
    ErrorCode ec = await([&](auto done) {
      ws->async_read(b, [this, &binary, done](ErrorCode e, std::size_t) mutable {
        binary = ws->got_binary();
        done(e);
      });
    });
    if (ec) return std::nullopt;
    return WebSocket::Message{beast::buffers_to_string(b.data()), binary};
  }

  void queue(outgoing o) override {
    if (ended || !ws) {
      if (o.written) o.written(false);
      return;
    }
    out.push_back(std::move(o));
    if (out.size() == 1) writeNext();
  }

  void writeNext() {
    auto then = [self = std::static_pointer_cast<servedConn>(shared_from_this())](ErrorCode ec, auto&&...) {
      outgoing done = std::move(self->out.front());
      self->out.pop_front();
      if (ec) self->ended = true;
      if (done.written) done.written(!ec);
      if (!self->ended) {
        if (!self->out.empty()) self->writeNext();
        return;
      }
      auto failed = std::move(self->out);
      self->out.clear();
      for (auto& o : failed)
        if (o.written) o.written(false);
    };
    outgoing& o = out.front();
    if (o.ping) {
      ws->async_ping({}, std::move(then));
    } else {
      ws->binary(o.msg.binary);
      ws->async_write(asio::buffer(o.msg.data), std::move(then));
    }
  }

  void onPong(std::function<void(std::string_view)> f) override {
    ws->control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) f(std::string_view(payload.data(), payload.size()));
    });
  }

  void shut() override {
    ErrorCode ignored;
    socket().shutdown(servedSocket::shutdown_both, ignored);
  }

  void end() override {
    ended = true;
    ErrorCode ignored;
    socket().release(ignored);
  }
};

}  // namespace

// ---- requests -------------------------------------------------------------------------------------

std::string HeaderValue(const Headers& h, std::string_view name) { return net::HeaderValue(h, name); }

std::string Request::Header(std::string_view name) const { return HeaderValue(headers, name); }

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
}

std::vector<std::string> Request::QueryValues(std::string_view key) const { return net::QueryValues(target, key); }

std::string Request::QueryValue(std::string_view key) const { return net::Query(target, key); }

// ---- WebSocket ------------------------------------------------------------------------------------

std::optional<WebSocket::Message> WebSocket::Read() { return s_->readMessage(); }

bool WebSocket::Write(Message m) {
  std::promise<bool> written;
  auto fut = written.get_future();
  Send(std::move(m), [&written](bool ok) { written.set_value(ok); });
  return fut.get();
}

void WebSocket::Send(Message m, std::function<void(bool)> written) {
  asio::post(s_->srv.io, [s = s_, m = std::move(m), written = std::move(written)]() mutable {
    s->queue({false, std::move(m), std::move(written)});
  });
}

void WebSocket::Ping() {
  asio::post(s_->srv.io, [s = s_] { s->queue({true, {}, {}}); });
}

void WebSocket::OnPong(std::function<void(std::string_view)> f) {
  asio::post(s_->srv.io, [s = s_, f = std::move(f)]() mutable { s->onPong(std::move(f)); });
}

void WebSocket::Close() {
  asio::post(s_->srv.io, [s = s_] { s->shut(); });
}

// ---- connections ----------------------------------------------------------------------------------

std::chrono::steady_clock::time_point Conn::Accepted() const { return s_->accepted; }

std::optional<Request> Conn::Read() { return s_->readRequest(); }

bool Conn::Write(const Response& r) {
  std::string out = answerHead(r, false);
  if (!r.head) out += r.body;
  return s_->writeAll(out);
}

bool Conn::Stream(const Response& h) { return s_->writeAll(answerHead(h, true)); }

bool Conn::Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return s_->writeAll(size + std::string(bytes) + "\r\n");
}

bool Conn::End() { return s_->writeAll("0\r\n\r\n"); }

std::shared_ptr<WebSocket> Conn::Accept(const Request& upgrade) {
  http::request<http::empty_body> req;
  req.method_string(upgrade.method);
  req.target(upgrade.target);
  req.version(11);
  for (const auto& [k, v] : upgrade.headers) req.insert(k, v);
  if (!s_->accept(req)) return nullptr;
  return std::make_shared<WebSocket>(s_);
}

void Conn::Hold() { s_->hold(); }

bool Conn::Pause(std::chrono::milliseconds d) {
  serverShared& srv = s_->srv;
  std::unique_lock l(srv.m);
  return !srv.cv.wait_for(l, d, [&] { return srv.stopping; });
}

// ---- the server -----------------------------------------------------------------------------------

struct HttpServer::Impl {
  std::unique_ptr<asio::ssl::context> tls;  // set: TLS on every connection
  serverShared shared;                       // after tls: connections it may still hold use it
  asio::executor_work_guard<asio::io_context::executor_type> work{shared.io.get_executor()};
  std::thread ioThread;
  Handler handler;
  bool onUnix = false;
  bool stopped = false;
  std::optional<Listener> listener;  // last: its connections end before what they use

  void serve(int fd, std::chrono::steady_clock::time_point at) {
    if (tls)
      run(std::make_shared<servedConn<ServedTls>>(shared, at, *tls), fd);
    else
      run(std::make_shared<servedConn<servedSocket>>(shared, at), fd);
  }

  template <class Stream>
  void run(std::shared_ptr<servedConn<Stream>> s, int fd) {
    auto family = onUnix ? asio::generic::stream_protocol(AF_UNIX, 0) : asio::generic::stream_protocol(AF_INET, IPPROTO_TCP);
    if (s->open(family, fd)) {
      Conn c(s);
      handler(c);
    }
    s->onIo([&] { s->end(); });
  }
};

HttpServer::HttpServer(Handler h, ServerOptions o) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.handler = std::move(h);
  im.shared.maxBody = o.maxBody;
  if (!o.cert.empty()) {
    im.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    im.tls->use_certificate_chain(asio::buffer(o.cert));
    im.tls->use_private_key(asio::buffer(o.key), asio::ssl::context::pem);
  }
  im.onUnix = !o.unixPath.empty();
  // Connections that come before the I/O thread runs wait for it.
  im.listener.emplace([&im](int fd, std::chrono::steady_clock::time_point at) { im.serve(fd, at); }, o.unixPath);
  im.ioThread = std::thread([&im] { im.shared.io.run(); });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  Impl& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  {
    std::lock_guard l(im.shared.m);
    im.shared.stopping = true;
  }
  im.shared.cv.notify_all();
  if (im.listener) im.listener->Stop();
  // Every connection has ended, and nothing of theirs is pending: the I/O thread runs out of work.
  im.work.reset();
  im.ioThread.join();
}

std::uint16_t HttpServer::Port() const { return impl_->listener->Port(); }

}  // namespace testsupport
