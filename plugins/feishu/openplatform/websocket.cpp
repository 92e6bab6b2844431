/*
 * Runs a WebSocket client over a plain or TLS stream and gives blocking reads and writes on top of
 * Beast's asynchronous ones. DialWebSocket connects and performs the handshake on the calling
 * thread; only then does a background task take over the io_context. From there on, Read, Write
 * and Close post their work to that I/O thread, which alone touches the stream and the write
 * queue. Callers sleep on a shared Done until the completion handler sets it. When a caller's
 * context ends first, the socket is closed, which makes the pending operation complete with an
 * error.
 */
#include "plugins/feishu/openplatform/websocket.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/task_group.h"
#include "plugins/feishu/openplatform/transport.h"

namespace openplatform {

namespace websocket = beast::websocket;

namespace {

// Outcome of one operation that the I/O thread completes.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  ErrorCode ec;
  void Set(ErrorCode e) {
    std::lock_guard l(m);
    ec = e;
    done = true;
    cv.notify_all();
  }
  ErrorCode Wait() {
    std::unique_lock l(m);
    // The predicate covers an operation that finished before the caller began to wait.
    cv.wait(l, [&] { return done; });
    return ec;
  }
  bool Finished() {
    std::lock_guard l(m);
    return done;
  }
};

template <class S>
class Conn final : public WsConn {
 public:
  Conn(Io io, S&& s) : io_(std::move(io)), ws_(std::move(s)) {}

  // The order matters: closing the socket makes pending operations fail, dropping the work guard
  // lets run() return once their handlers are through, and the wait keeps the members alive until
  // then.
  ~Conn() override {
    Close();
    work_.reset();
    tasks_.Wait();
  }

  // Must succeed before Read or Write is used, since their posted work runs only once the task
  // started at the end is running the io_context.
  base::Error Handshake(const base::Context& ctx, const Url& url, WsOptions& opts) {
    ws_.set_option(websocket::stream_base::decorator([h = opts.headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "velk-feishu");
      for (const auto& [k, v] : h) req.set(k, v);
    }));
    if (opts.onControl)
      ws_.control_callback([fn = opts.onControl](websocket::frame_type, beast::string_view) { fn(); });
    // 16 << 20 is 16,777,216 bytes, or 16 MiB; a larger message makes the read fail.
    ws_.read_message_max(16 << 20);
    websocket::response_type res;
    ErrorCode ec = io_.Run(ctx, [&](auto done) {
      ws_.async_handshake(res, url.Host(), url.target, [done](ErrorCode e) { done(e); });
    });
    if (ec) {
      if (ec == websocket::error::upgrade_declined || res.result_int() != 0) {
        HandshakeRefusal r{static_cast<int>(res.result_int()), {}};
        for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        return base::Error::WithPayload(fmt::format("websocket handshake refused, HTTP {}", r.status), r);
      }
      return base::Error::Format("websocket handshake: {}", Describe(ctx, ec));
    }
    ws_.binary(true);
    timeout_ = opts.timeout;
    // Without the guard, run() would return as soon as no operation was pending, and later posts
    // would never run.
    work_.emplace(io_.ioc().get_executor());
    io_.ioc().restart();  // the handshake may have left it stopped, out of work
    tasks_.Go([ioc = io_.shared()] { ioc->run(); });
    return {};
  }

  // Beast allows one outstanding read per stream, so calls to Read must not overlap. The buffer
  // stays alive through this frame, because wait returns only after the read has completed.
  base::Result<WsMessage> Read(const base::Context& ctx) override {
    auto done = std::make_shared<Done>();
    auto buf = std::make_shared<beast::flat_buffer>();
    auto binary = std::make_shared<bool>(false);
    asio::post(io_.ioc(), [this, done, buf, binary] {
      ws_.async_read(*buf, [this, done, binary](ErrorCode ec, std::size_t) {
        *binary = ws_.got_binary();
        done->Set(ec);
      });
    });
    ErrorCode ec = wait(ctx, done);
    if (ec) return base::Fail(base::Error::Format("websocket read: {}", Describe(ctx, ec)));
    return WsMessage{*binary, beast::buffers_to_string(buf->data())};
  }

  base::Error Write(const base::Context& parent, std::string data) override {
    // The clock starts before the message is queued, so time spent behind other writes counts too.
    // A timeout closes the connection, and with it fails the other pending operations.
    auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
    auto done = std::make_shared<Done>();
    asio::post(io_.ioc(), [this, done, d = std::move(data)]() mutable {
      queue_.push_back({std::move(d), done});
      // A size of 1 means nothing was being sent. With A in flight, B makes the size 2 and just
      // waits; A's completion pops A and starts B.
      if (queue_.size() == 1) writeNext();
    });
    ErrorCode ec = wait(ctx, done);
    if (ec) return base::Error::Format("websocket write: {}", Describe(ctx, ec));
    return {};
  }

  void Close() override {
    asio::post(io_.ioc(), [this] {
      ErrorCode ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

 private:
  struct Out {
    std::string data;
    std::shared_ptr<Done> done;
  };

  // Runs on the I/O thread.
  void writeNext() {
    // The entry stays at the front while it is sent, as the buffer points into its data, and
    // appending to a deque leaves that reference valid. An error does not stop the chain: later
    // entries are tried as well, so each waiting writer gets its outcome.
    ws_.async_write(asio::buffer(queue_.front().data), [this](ErrorCode ec, std::size_t) {
      queue_.front().done->Set(ec);
      queue_.pop_front();
      if (!queue_.empty()) writeNext();
    });
  }

  // wait blocks until the I/O thread completes `d`; the end of ctx closes the connection first.
  // An end that comes after the operation finished (a deadline firing as it completes) leaves the
  // connection alone.
  ErrorCode wait(const base::Context& ctx, const std::shared_ptr<Done>& d) {
    auto ioc = io_.shared();
    // Checked again on the I/O thread, where the completion handlers also run, so the operation
    // cannot finish between that second check and the close.
    auto id = ctx.OnDone([this, ioc, d] {
      if (d->Finished()) return;
      asio::post(*ioc, [this, d] {
        if (d->Finished()) return;
        ErrorCode ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
      });
    });
    ErrorCode ec = d->Wait();
    ctx.RemoveOnDone(id);
    return ec;
  }

  // Declared before ws_, so the io_context is still there when the stream is destroyed.
  Io io_;
  websocket::stream<S> ws_;
  base::Duration timeout_{};
  std::deque<Out> queue_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  base::TaskGroup tasks_;
};

}  // namespace

base::Result<std::shared_ptr<WsConn>> DialWebSocket(const base::Context& parent, const Url& url,
                                                    const std::optional<Url>& proxy, WsOptions opts) {
  // One deadline covers connecting, the proxy tunnel, TLS and the WebSocket handshake together.
  auto [ctx, cancel] = base::WithTimeout(parent, opts.timeout);
  Io io;
  auto stream = Dial(ctx, io, url, proxy);
  if (!stream) return base::Fail(stream.error());
  return std::visit(
      [&](auto& s) -> base::Result<std::shared_ptr<WsConn>> {
        using S = std::decay_t<decltype(*s)>;
        // The copy of io shares the same io_context, the one the dialed stream is bound to. If the
        // handshake fails, c goes out of scope and takes the connection with it.
        auto c = std::make_shared<Conn<S>>(io, std::move(*s));
        if (auto err = c->Handshake(ctx, url, opts)) return base::Fail(err);
        return std::shared_ptr<WsConn>(std::move(c));
      },
      *stream);
}

}  // namespace openplatform
