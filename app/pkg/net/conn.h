#pragma once
// One connection and the one way to wait for what happens on it.
//
// Every blocking network call of the program is a Step: an asynchronous operation of a connection,
// waited for by the calling thread. The rule is the same for all of them: when the caller's context
// ends (cancelled, or its deadline passed), the connection's socket is closed, the operation ends
// at once with an error, and Step returns. A context that ends after the operation finished leaves
// the connection alone.
//
// A connection's operations run on its own io_context: on the calling thread (the thread that runs
// the Step runs the io_context until the operation's handler ran), or, after Spawn, on an I/O thread
// of the connection's own, so that one task can read while another writes.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/task_group.h"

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

namespace detail {

struct Core {
  asio::io_context ioc;
  Stream stream{ioc};
  std::optional<asio::ip::tcp::resolver> resolver;
  void closeNow() {
    ErrorCode ignored;
    stream.socket().close(ignored);
    if (resolver) resolver->cancel();
  }
};

struct StepState {
  std::shared_ptr<base::Waiter> waiter = std::make_shared<base::Waiter>();
  std::atomic<bool> done{false};
  ErrorCode ec;
};

}  // namespace detail

class Conn {
 public:
  Conn() : core_(std::make_shared<detail::Core>()) {}
  ~Conn() { Stop(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Stream& stream() { return core_->stream; }
  asio::io_context& ioc() { return core_->ioc; }
  // The resolver of this connection's dial; closing the connection cancels it.
  asio::ip::tcp::resolver& resolver();

  // Step runs one operation: start(done) begins it on the connection's io_context, and the
  // operation's handler calls done(ec) once. Step returns that error code, operation_aborted (or
  // whatever the closed socket gave) when ctx ended first. Whatever start captures by reference
  // stays valid: Step returns only after done ran.
  template <class Start>
  ErrorCode Step(const base::Context& ctx, Start&& start) {
    auto st = std::make_shared<detail::StepState>();
    std::weak_ptr<detail::Core> weak = core_;
    // The hook may run late, after RemoveOnDone, when the context ends meanwhile; it touches the
    // connection only while it still exists, and only if this step has not finished.
    auto hook = ctx.OnDone([weak, st] {
      if (auto c = weak.lock())
        asio::post(c->ioc, [weak, st] {
          if (auto c = weak.lock(); c && !st->done) c->closeNow();
        });
    });
    asio::post(core_->ioc, [st, start = std::forward<Start>(start)]() mutable {
      start([st](ErrorCode ec) {
        st->ec = ec;
        st->done = true;
        st->waiter->Wake();
      });
    });
    wait(*st);
    ctx.RemoveOnDone(hook);
    return st->ec;
  }

  // Spawn gives the connection an I/O thread of its own; Steps of several tasks may then overlap
  // (at most one read and one write at a time, as Beast allows).
  void Spawn();
  // Close closes the socket: pending and later steps fail. From any thread once spawned, else from
  // the thread that runs the steps.
  void Close();
  // Stop closes the connection and stops its I/O thread; nothing of it runs afterwards.
  void Stop();

 private:
  void wait(detail::StepState& st);

  std::shared_ptr<detail::Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool spawned_ = false;
  base::TaskGroup io_;
};

// Why an operation failed, for error texts: the context's end when it ended, else the error code's
// message. Never an address or a credential.
std::string Why(const base::Context& ctx, const ErrorCode& ec);

}  // namespace net
