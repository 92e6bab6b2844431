#include "app/pkg/net/dial.h"

#include <openssl/ssl.h>
#include <sys/un.h>

#include <charconv>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"

namespace net {

namespace http = boost::beast::http;

namespace {

std::string hostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

}  // namespace

base::Result<asio::ssl::context*> TlsContext() {
  static asio::ssl::context* ctx = []() -> asio::ssl::context* {
    try {
      auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
      c->set_default_verify_paths();
      c->set_verify_mode(asio::ssl::verify_peer);
      // Our own floor, whatever the system's OpenSSL settings allow.
      if (SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION) != 1) {
        delete c;
        return nullptr;
      }
      return c;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (!ctx) return base::Fail(base::Error::New("tls: no client settings"));
  return ctx;
}

base::Error DialTcp(const base::Context& ctx, Conn& c, std::string_view host, std::string_view port) {
  auto fail = [&](const ErrorCode& ec) {
    return base::Error::Format("dial tcp {}: {}", hostPort(host, port), Why(ctx, ec));
  };
  std::vector<asio::ip::tcp::endpoint> found;
  ErrorCode ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    // An address needs no lookup (and no resolver thread).
    unsigned short number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    found.emplace_back(address, number);
  } else {
    ec = c.Step(ctx, [&](auto done) {
      c.resolver().async_resolve(std::string(host), std::string(port),
                                 [&found, done](ErrorCode e, asio::ip::tcp::resolver::results_type r) {
                                   for (const auto& entry : r) found.push_back(entry.endpoint());
                                   done(e);
                                 });
    });
    if (ec) return fail(ec);
  }
  ec = asio::error::host_not_found;
  for (const auto& entry : found) {
    asio::generic::stream_protocol::endpoint ep(entry);
    Socket& s = c.stream().socket();
    ErrorCode ignored;
    s.close(ignored);
    s.open(ep.protocol(), ec);
    if (!ec) ec = c.Step(ctx, [&](auto done) { s.async_connect(ep, done); });
    if (!ec) {
      // Requests, frames and their acknowledgements are small writes that must go out at once,
      // not wait for the peer's delayed acknowledgement of the one before.
      s.set_option(asio::ip::tcp::no_delay(true), ignored);
      return {};
    }
    if (ctx.Done()) break;
  }
  return fail(ec);
}

base::Error DialUnix(const base::Context& ctx, Conn& c, const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return base::Error::Format("dial unix {}: socket path too long", path);
  asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(path)};
  Socket& s = c.stream().socket();
  ErrorCode ec;
  s.open(ep.protocol(), ec);
  if (!ec) ec = c.Step(ctx, [&](auto done) { s.async_connect(ep, done); });
  if (ec) return base::Error::Format("dial unix {}: {}", path, Why(ctx, ec));
  return {};
}

base::Error Tunnel(const base::Context& ctx, Conn& c, const Url& proxy, const std::string& target) {
  http::request<http::empty_body> req(http::verb::connect, target, 11);
  req.set(http::field::host, target);
  if (!proxy.userinfo.empty())
    req.set(http::field::proxy_authorization, "Basic " + base::Base64(proxy.User() + ":" + proxy.Password()));
  ErrorCode ec = c.Step(ctx, [&](auto done) {
    http::async_write(c.stream(), req, [done](ErrorCode e, std::size_t) { done(e); });
  });
  if (ec) return base::Error::Format("proxy: {}", Why(ctx, ec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  ec = c.Step(ctx, [&](auto done) {
    http::async_read_header(c.stream(), buf, parser, [done](ErrorCode e, std::size_t) { done(e); });
  });
  if (ec) return base::Error::Format("proxy: {}", Why(ctx, ec));
  if (parser.get().result_int() / 100 != 2)
    return base::Error::Format("proxy refused the tunnel, HTTP {}", parser.get().result_int());
  return {};
}

base::Error StartTls(const base::Context& ctx, Conn& c, const std::string& host) {
  auto settings = TlsContext();
  if (!settings) return settings.error();
  auto& tls = c.stream().UseTls(**settings);
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  bool address = !ec;
  // Server names are host names only.
  if (!address && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    return base::Error::New("tls: cannot set the server name");
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  ec = c.Step(ctx, [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, done); });
  if (ec) return base::Error::Format("tls: {}", Why(ctx, ec));
  return {};
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Url& to, const std::optional<Url>& proxy) {
  auto c = std::make_unique<Conn>();
  const Url& first = proxy ? *proxy : to;
  if (auto err = DialTcp(ctx, *c, first.host, first.port)) return base::Fail(err);
  if (proxy && to.scheme != "http")
    if (auto err = Tunnel(ctx, *c, *proxy, to.HostPort())) return base::Fail(err);
  if (to.Tls())
    if (auto err = StartTls(ctx, *c, to.host)) return base::Fail(err);
  return c;
}

}  // namespace net
