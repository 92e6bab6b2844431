// The one unit of the tests' servers that instantiates Beast's HTTP and WebSocket templates: the
// fakes use them only through the plain types of server.h.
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/pkg/net/http.h"
#include "base/strings.h"
#include "testing/support/listener.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;

namespace {

using ServedSocket = asio::generic::stream_protocol::socket;
using ServedTls = asio::ssl::stream<ServedSocket&>;

// servedStream is a served connection's byte stream: its socket, or TLS over the socket once the
// handshake ran. Beast reads and writes it like any other asynchronous stream.
class servedStream {
 public:
  using executor_type = ServedSocket::executor_type;

  explicit servedStream(ServedSocket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  ServedSocket& socket() { return sock_; }
  void useTls(ServedTls* tls) { tls_ = tls; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& buf) {
          if (tls_)
            tls_->async_read_some(buf, std::move(handler));
          else
            sock_.async_read_some(buf, std::move(handler));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& buf) {
          if (tls_)
            tls_->async_write_some(buf, std::move(handler));
          else
            sock_.async_write_some(buf, std::move(handler));
        },
        token, b);
  }

 private:
  ServedSocket& sock_;
  ServedTls* tls_ = nullptr;
};

// How Beast ends a WebSocket over a servedStream, after the closing handshake or a failure: the
// socket is shut down, never closed, as the listener closes it.
void shutServed(servedStream& s, ErrorCode& ec) { s.socket().shutdown(ServedSocket::shutdown_both, ec); }

template <class Handler>
void async_teardown(beast::role_type, servedStream& s, Handler&& handler) {
  ErrorCode ec;
  shutServed(s, ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

void beast_close_socket(servedStream& s) {
  ErrorCode ignored;
  shutServed(s, ignored);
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

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(serverShared& srv, std::chrono::steady_clock::time_point at) : srv(srv), accepted(at), sock(srv.io) {}

  serverShared& srv;
  std::chrono::steady_clock::time_point accepted;
  ServedSocket sock;
  std::unique_ptr<ServedTls> tls;
  servedStream stream{sock};
  beast::flat_buffer buf;  // what was read past the last request
  std::optional<websocket::stream<servedStream&>> ws;

  // The WebSocket's messages and pings waiting to go out, the first one being written; these
  // and ended are touched only on the I/O thread.
  struct outgoing {
    bool ping = false;
    WebSocket::Message msg;
    std::function<void(bool)> written;
  };
  std::deque<outgoing> out;
  bool ended = false;  // nothing more goes out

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

  bool writeAll(const std::string& bytes) {
    return !await([&](auto done) { asio::async_write(stream, asio::buffer(bytes), std::move(done)); });
  }

  void queue(outgoing o) {
    if (ended || !ws) {
      if (o.written) o.written(false);
      return;
    }
    out.push_back(std::move(o));
    if (out.size() == 1) writeNext();
  }

  void writeNext() {
    auto then = [self = shared_from_this()](ErrorCode ec, auto&&...) {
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
};

// ---- requests -------------------------------------------------------------------------------------

std::string HeaderValue(const Headers& h, std::string_view name) { return net::HeaderValue(h, name); }

std::string Request::Header(std::string_view name) const { return HeaderValue(headers, name); }

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
}

std::vector<std::string> Request::QueryValues(std::string_view want) const {
  std::vector<std::string> out;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (base::PercentDecode(pair.substr(0, eq), true) == want)
      out.push_back(eq == std::string_view::npos ? "" : base::PercentDecode(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  auto v = QueryValues(key);
  return v.empty() ? "" : v.front();
}

// ---- WebSocket ------------------------------------------------------------------------------------

std::optional<WebSocket::Message> WebSocket::Read() {
  ConnState& s = *s_;
  beast::flat_buffer b;
  bool binary = false;
  ErrorCode ec = s.await([&](auto done) {
    s.ws->async_read(b, [&s, &binary, done](ErrorCode e, std::size_t) mutable {
      binary = s.ws->got_binary();
      done(e);
    });
  });
  if (ec) return std::nullopt;
  return Message{beast::buffers_to_string(b.data()), binary};
}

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
  asio::post(s_->srv.io, [s = s_, f = std::move(f)] {
    s->ws->control_callback([f](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) f(std::string_view(payload.data(), payload.size()));
    });
  });
}

void WebSocket::Close() {
  asio::post(s_->srv.io, [s = s_] {
    ErrorCode ignored;
    s->sock.shutdown(ServedSocket::shutdown_both, ignored);
  });
}

// ---- connections ----------------------------------------------------------------------------------

std::chrono::steady_clock::time_point Conn::Accepted() const { return s_->accepted; }

std::optional<Request> Conn::Read() {
  ConnState& s = *s_;
  http::request_parser<http::string_body> parser;
  parser.body_limit(s.srv.maxBody);
  if (s.await([&](auto done) { http::async_read(s.stream, s.buf, parser, std::move(done)); })) return std::nullopt;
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
  ConnState& s = *s_;
  http::request<http::empty_body> req;
  req.method_string(upgrade.method);
  req.target(upgrade.target);
  req.version(11);
  for (const auto& [k, v] : upgrade.headers) req.insert(k, v);
  ErrorCode ec = s.await([&](auto done) {
    s.ws.emplace(s.stream);
    s.ws->async_accept(req, std::move(done));
  });
  if (ec) return nullptr;
  return std::make_shared<WebSocket>(s_);
}

void Conn::Hold() {
  ConnState& s = *s_;
  char scratch[512];
  while (!s.await([&](auto done) { s.stream.async_read_some(asio::buffer(scratch), std::move(done)); })) {
  }
}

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
    auto s = std::make_shared<ConnState>(shared, at);
    ErrorCode ec;
    s->onIo([&] {
      auto family = onUnix ? asio::generic::stream_protocol(AF_UNIX, 0)
                                     : asio::generic::stream_protocol(AF_INET, IPPROTO_TCP);
      s->sock.assign(family, fd, ec);
      if (!ec && tls) {
        s->tls = std::make_unique<ServedTls>(s->sock, *tls);
        s->stream.useTls(s->tls.get());
      }
    });
    if (!ec && tls)
      ec = s->await([&](auto done) { s->tls->async_handshake(asio::ssl::stream_base::server, std::move(done)); });
    if (!ec) {
      Conn c(s);
      handler(c);
    }
    // Pending operations end at once; the listener closes the socket.
    s->onIo([&] {
      s->ended = true;
      ErrorCode ignored;
      s->sock.release(ignored);
    });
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
