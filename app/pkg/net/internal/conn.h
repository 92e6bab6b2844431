#pragma once
// What a connection (conn.h) runs on, and the one way to wait for what happens on it: for the
// network layer's own units, its tests and the test servers, never for its users.
//
// Every blocking call on a connection is a Step: start an asynchronous operation on the
// connection's io_context and wait for its handler, the connection's socket closed as soon as the
// caller's context ends.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/pkg/net/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
// A stream socket of any family: TCP, or a Unix-domain socket.
using Socket = asio::generic::stream_protocol::socket;

// Stream is the byte stream of a connection: its socket, or TLS over the socket once UseTls ran.
// It is an asynchronous stream that Beast reads and writes like any other.
class Stream {
 public:
  using executor_type = Socket::executor_type;
  using TlsLayer = asio::ssl::stream<Socket&>;

  explicit Stream(asio::io_context& ioc) : sock_(ioc) {}
  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }
  TlsLayer* tls() { return tls_.get(); }
  TlsLayer& UseTls(asio::ssl::context& ctx) {
    tls_ = std::make_unique<TlsLayer>(sock_, ctx);
    return *tls_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return onLayer(std::forward<Token>(token), b, [](auto& layer, const Buffers& buf, auto handler) {
      layer.async_read_some(buf, std::move(handler));
    });
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return onLayer(std::forward<Token>(token), b, [](auto& layer, const Buffers& buf, auto handler) {
      layer.async_write_some(buf, std::move(handler));
    });
  }

 private:
  // onLayer starts op on the top layer: TLS when there is TLS, else the socket.
  template <class Token, class Buffers, class Op>
  auto onLayer(Token&& token, const Buffers& b, Op op) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this, op](auto handler, const Buffers& buf) {
          if (tls_)
            op(*tls_, buf, std::move(handler));
          else
            op(sock_, buf, std::move(handler));
        },
        token, b);
  }

  Socket sock_;
  std::unique_ptr<TlsLayer> tls_;
};

namespace internal {

struct StepState {
  std::shared_ptr<base::Waiter> waiter = std::make_shared<base::Waiter>();
  std::atomic<bool> done{false};
  ErrorCode ec;
};

// Core is what a connection's operations and the hooks of its steps share; a hook holds it only
// weakly, so that the connection may go while a context's hook still runs.
struct Core : std::enable_shared_from_this<Core> {
  asio::io_context ioc;
  Stream stream{ioc};
  std::optional<asio::ip::tcp::resolver> resolver;
  // Set while the connection runs on its own I/O thread (Conn::Spawn), by the connection's owner.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool spawned = false;

  void closeNow() {
    ErrorCode ignored;
    stream.socket().close(ignored);
    if (resolver) resolver->cancel();
  }
  // wait returns once the step's handler ran: it runs the io_context meanwhile unless the I/O
  // thread does.
  void wait(StepState& st);
};

inline Core& CoreOf(Conn& c) { return *c.core_; }

}  // namespace internal

inline Stream& StreamOf(Conn& c) { return internal::CoreOf(c).stream; }

// The resolver of c's dial; closing the connection cancels it.
asio::ip::tcp::resolver& ResolverOf(Conn& c);

// Step runs one operation of conn: start(done) begins it on the connection's io_context, and the
// operation's handler calls done(ec) once. Step returns that error code, operation_aborted (or
// whatever the closed socket gave) when ctx ended first. Whatever start captures by reference
// stays valid: Step returns only after done ran.
template <class Start>
ErrorCode Step(Conn& conn, const base::Context& ctx, Start&& start) {
  internal::Core& core = internal::CoreOf(conn);
  auto st = std::make_shared<internal::StepState>();
  std::weak_ptr<internal::Core> weak = core.weak_from_this();
  // The hook may run late, after RemoveOnDone, when the context ends meanwhile; it touches the
  // connection only while it still exists, and only if this step has not finished.
  auto hook = ctx.OnDone([weak, st] {
    if (auto c = weak.lock())
      asio::post(c->ioc, [weak, st] {
        if (auto c = weak.lock(); c && !st->done) c->closeNow();
      });
  });
  asio::post(core.ioc, [st, start = std::forward<Start>(start)]() mutable {
    start([st](ErrorCode ec) {
      st->ec = ec;
      st->done = true;
      st->waiter->Wake();
    });
  });
  core.wait(*st);
  ctx.RemoveOnDone(hook);
  return st->ec;
}

// Why an operation failed, for error texts: the context's end when it ended, else the error code's
// message. Never an address or a credential.
std::string Why(const base::Context& ctx, const ErrorCode& ec);

// TlsContext is the process's client TLS settings, made at the first TLS connection.
base::Result<asio::ssl::context*> TlsContext();

}  // namespace net
