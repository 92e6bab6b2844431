#include "app/pkg/net/websocket.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <functional>

#include "app/pkg/net/dial.h"
#include "app/pkg/net/internal/conn.h"
#include "app/pkg/net/internal/stream_teardown.h"

namespace net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

class wsConn final : public WsConn {
 public:
  wsConn(std::unique_ptr<Conn> c, base::Duration timeout)
      : conn_(std::move(c)), ws_(StreamOf(*conn_)), timeout_(timeout) {}

  // Nothing of the connection may run while its stream goes.
  ~wsConn() override { conn_->Stop(); }

  base::Error Handshake(const base::Context& ctx, const Url& url, const WsOptions& opts) {
    ws_.set_option(websocket::stream_base::decorator([h = opts.headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "velk-feishu");
      for (const auto& [k, v] : h) req.set(k, v);
    }));
    ws_.read_message_max(opts.maxMessage);
    websocket::response_type res;
    ErrorCode ec = Step(*conn_, ctx, [&](auto done) { ws_.async_handshake(res, url.Host(), url.target, done); });
    if (ec == websocket::condition::handshake_failed) {
      // Only these come from a response head that was read; a status means nothing otherwise.
      HandshakeRefusal r{static_cast<int>(res.result_int()), {}};
      for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      return base::Error::WithPayload(fmt::format("websocket handshake refused, HTTP {}", r.status), std::move(r));
    }
    if (ec) return base::Error::Format("websocket handshake: {}", Why(ctx, ec));
    conn_->Spawn();
    return {};
  }

  base::Result<WsMessage> Read(const base::Context& ctx) override {
    beast::flat_buffer buf;
    bool binary = false;
    ErrorCode ec = Step(*conn_, ctx, [&](auto done) {
      ws_.async_read(buf, [&, done](ErrorCode e, std::size_t) {
        binary = ws_.got_binary();
        done(e);
      });
    });
    if (ec) return base::Fail(base::Error::Format("websocket read: {}", Why(ctx, ec)));
    return WsMessage{binary, beast::buffers_to_string(buf.data())};
  }

  base::Error Write(const base::Context& parent, std::string data, bool binary) override {
    auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
    ErrorCode ec = Step(*conn_, ctx, [&](auto done) {
      queue_.push_back({std::move(data), binary, done});
      if (queue_.size() == 1) writeNext();
    });
    if (ec) return base::Error::Format("websocket write: {}", Why(ctx, ec));
    return {};
  }

  void Close() override { conn_->Close(); }

 private:
  struct Out {
    std::string data;
    bool binary;
    std::function<void(ErrorCode)> done;
  };

  // Runs on the I/O thread, which alone touches the queue.
  void writeNext() {
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data), [this](ErrorCode ec, std::size_t) {
      auto done = std::move(queue_.front().done);
      queue_.pop_front();
      if (!queue_.empty()) writeNext();
      done(ec);
    });
  }

  std::unique_ptr<Conn> conn_;
  websocket::stream<Stream&> ws_;
  base::Duration timeout_;
  std::deque<Out> queue_;
};

}  // namespace

base::Result<std::shared_ptr<WsConn>> DialWebSocket(const base::Context& parent, const Url& url, WsOptions opts) {
  if (url.scheme != "ws" && url.scheme != "wss") return base::Fail(base::Error::New("not a websocket address"));
  if (auto err = ValidHeaders(opts.headers)) return base::Fail(err);
  auto proxy = ProxyFor(url, opts.env);
  if (!proxy) return base::Fail(proxy.error());
  auto [ctx, cancel] = base::WithTimeout(parent, opts.timeout);
  auto conn = Dial(ctx, url, *proxy);
  if (!conn) return base::Fail(conn.error());
  auto ws = std::make_shared<wsConn>(std::move(*conn), opts.timeout);
  if (auto err = ws->Handshake(ctx, url, opts)) return base::Fail(err);
  return std::shared_ptr<WsConn>(std::move(ws));
}

}  // namespace net
