#pragma once
// Connections to the open platform: TCP, optionally through an HTTP proxy's CONNECT tunnel, with
// TLS that verifies the peer and its host name against the system's roots. Blocking calls run the
// connection's io_context on the calling thread; the end of the caller's context stops them.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <optional>
#include <variant>

#include "base/context.h"
#include "plugins/feishu/openplatform/url.h"

namespace openplatform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Io runs asynchronous operations to completion on the calling thread.
class Io {
 public:
  Io() : ioc_(std::make_shared<asio::io_context>()) {}
  asio::io_context& ioc() { return *ioc_; }
  const std::shared_ptr<asio::io_context>& shared() const { return ioc_; }

  // Run starts one operation with `start(done)` and runs until `done(ec)` was called, or until ctx
  // ends (operation_aborted then; the caller drops the connection, so the operation never resumes).
  template <class Start>
  ErrorCode Run(const base::Context& ctx, Start&& start) {
    ErrorCode result = asio::error::operation_aborted;
    bool done = false;
    auto ioc = ioc_;
    // The end of ctx only wakes the loop below. A callback that runs late (the context ended while
    // it was being removed) then leaves a harmless no-op behind, where stop() would stop whoever
    // runs the io_context next.
    auto id = ctx.OnDone([ioc] { asio::post(*ioc, [] {}); });
    start([&](ErrorCode ec) {
      result = ec;
      done = true;
    });
    while (!done && !ctx.Done()) {
      if (ioc_->stopped()) ioc_->restart();
      ioc_->run_one();
    }
    ctx.RemoveOnDone(id);
    return done ? result : ErrorCode(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<asio::io_context> ioc_;
};

using Stream = std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>>;

// Dial connects to `to` (through `proxy` when given: an http address talks to the proxy itself,
// any other through a CONNECT tunnel) and, for https and wss, completes the TLS handshake. The returned stream belongs to io's io_context.
base::Result<Stream> Dial(const base::Context& ctx, Io& io, const Url& to, const std::optional<Url>& proxy);

// Why an error code ended an operation, for error texts (never with addresses or credentials).
std::string Describe(const base::Context& ctx, const ErrorCode& ec);

}  // namespace openplatform
