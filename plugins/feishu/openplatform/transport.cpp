/*
 * Opens a byte stream to a target and hands it over ready for HTTP or WebSocket traffic. Dial
 * works in fixed order: resolve, connect, ask a proxy for a tunnel if one is needed, then do the
 * TLS handshake inside whatever connection results. Each step blocks in Io::Run and ends early
 * with the caller's context. The prefix of an error text (resolve, connect, proxy, tls) names the
 * step that failed, and Describe supplies the reason.
 */
#include "plugins/feishu/openplatform/transport.h"

#include <openssl/ssl.h>

#include <boost/beast/http.hpp>

namespace openplatform {

namespace http = beast::http;

namespace {

// One TLS context for the process: the system's trusted roots, peers always verified.
base::Result<asio::ssl::context*> tlsContext() {
  // Built once, on first use, and never deleted, so streams may refer to it for as long as they
  // live. The first outcome, failure included, holds for the rest of the process.
  static asio::ssl::context* ctx = []() -> asio::ssl::context* {
    try {
      auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
      c->set_default_verify_paths();
      c->set_verify_mode(asio::ssl::verify_peer);
      return c;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (!ctx) return base::Fail(base::Error::New("tls: no trusted roots"));
  return ctx;
}

}  // namespace

// The context is asked first because Run reports its end only as operation_aborted, whose own
// message would hide whether time ran out or someone canceled.
std::string Describe(const base::Context& ctx, const ErrorCode& ec) {
  if (ctx.Done()) return ctx.Err().Is(base::DeadlineExceeded()) ? "timed out" : "canceled";
  return ec.message();
}

// When ctx ended the call, io must not be run again: aborted handlers may still refer to locals of
// this function, such as addrs.
base::Result<Stream> Dial(const base::Context& ctx, Io& io, const Url& to, const std::optional<Url>& proxy) {
  const Url& first = proxy ? *proxy : to;
  asio::ip::tcp::resolver resolver(io.ioc());
  asio::ip::tcp::resolver::results_type addrs;
  ErrorCode ec = io.Run(ctx, [&](auto done) {
    resolver.async_resolve(first.host, first.port, [&, done](ErrorCode e, auto r) {
      addrs = r;
      done(e);
    });
  });
  if (ec) return base::Fail(base::Error::Format("resolve: {}", Describe(ctx, ec)));
  auto tcp = std::make_unique<PlainStream>(io.ioc());
  ec = io.Run(ctx, [&](auto done) { tcp->async_connect(addrs, [done](ErrorCode e, auto) { done(e); }); });
  if (ec) return base::Fail(base::Error::Format("connect: {}", Describe(ctx, ec)));

  // Plain HTTP goes to the proxy with the whole address in the request line; everything else
  // (TLS, WebSocket) through a CONNECT tunnel.
  if (proxy && to.scheme != "http") {
    http::request<http::empty_body> req(http::verb::connect, to.HostPort(), 11);
    req.set(http::field::host, to.HostPort());
    if (!proxy->userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + Base64(proxy->userinfo));
    ec = io.Run(ctx, [&](auto done) { http::async_write(*tcp, req, [done](ErrorCode e, std::size_t) { done(e); }); });
    if (ec) return base::Fail(base::Error::Format("proxy: {}", Describe(ctx, ec)));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    ec = io.Run(ctx, [&](auto done) {
      http::async_read_header(*tcp, buf, parser, [done](ErrorCode e, std::size_t) { done(e); });
    });
    if (ec) return base::Fail(base::Error::Format("proxy: {}", Describe(ctx, ec)));
    // Any 2xx opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and fails.
    if (parser.get().result_int() / 100 != 2)
      return base::Fail(base::Error::Format("proxy refused the tunnel, HTTP {}", parser.get().result_int()));
  }
  if (!to.Tls()) return Stream(std::move(tcp));

  auto tctx = tlsContext();
  if (!tctx) return base::Fail(tctx.error());
  // The connected socket moves into the TLS stream, so a tunnel set up above carries the
  // handshake.
  auto tls = std::make_unique<TlsStream>(std::move(*tcp), **tctx);
  if (!SSL_set_tlsext_host_name(tls->native_handle(), to.host.c_str()))
    return base::Fail(base::Error::New("tls: cannot set the server name"));
  // Peer verification alone accepts a trusted certificate issued for some other host; this
  // callback also ties it to to.host, which behind a proxy is still the target's name.
  tls->set_verify_callback(asio::ssl::host_name_verification(to.host));
  ec = io.Run(ctx, [&](auto done) {
    tls->async_handshake(asio::ssl::stream_base::client, [done](ErrorCode e) { done(e); });
  });
  if (ec) return base::Fail(base::Error::Format("tls: {}", Describe(ctx, ec)));
  return Stream(std::move(tls));
}

}  // namespace openplatform
