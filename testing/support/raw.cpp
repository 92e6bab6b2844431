/*
 * Blocking helpers for servers in network tests: reading a request, writing a canned answer, TLS
 * settings and a small proxy. RawServer wraps each accepted descriptor in an Asio socket, lends it
 * to the serve function and takes it back afterwards. Proxy builds on that, recording each request
 * before it answers it or opens a tunnel.
 */
#include "testing/support/raw.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <string_view>
#include <thread>
#include <utility>

namespace testsupport {

RawServer::RawServer(Serve serve)
    : serve_(std::move(serve)), listener_([this](int fd, std::chrono::steady_clock::time_point) {
        tcp::socket s(ioc_, tcp::v4(), fd);
        serve_(s);
        ErrorCode ignored;
        // Without the release, the socket's destructor would close the descriptor and the listener
        // would close the same number again, perhaps after its reuse.
        s.release(ignored);  // the listener closes it
      }) {}

RawServer::~RawServer() { listener_.Stop(); }

std::string RawServer::Address(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(Port());
}

namespace {

// readWhole reads one request whole into req; what came after it is dropped.
template <class Stream>
ErrorCode readWhole(Stream& s, HttpRequest& req) {
  beast::flat_buffer buf;
  ErrorCode ec;
  http::read(s, buf, req, ec);
  return ec;
}

}  // namespace

std::optional<HttpRequest> ReadRequest(tcp::socket& s) {
  HttpRequest req;
  // A true error code means failure, so a malformed request and an early close both give nullopt.
  if (readWhole(s, req)) return std::nullopt;
  return req;
}

void WaitForEnd(tcp::socket& s) {
  char b[512];
  ErrorCode ec;
  while (!ec) s.read_some(asio::buffer(b), ec);
}

namespace {

template <class Stream>
void answerOn(Stream& s, int status, const std::string& body, const Seen& seen) {
  HttpRequest req;
  if (readWhole(s, req)) return;
  if (seen) seen(req);
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "application/json");
  res.body() = body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  res.prepare_payload();
  ErrorCode ec;
  http::write(s, res, ec);
}

}  // namespace

void Answer(tcp::socket& s, int status, const std::string& body, const Seen& seen) { answerOn(s, status, body, seen); }

// No handshake happens here; the caller completes it before the request can be read.
void Answer(asio::ssl::stream<tcp::socket&>& s, int status, const std::string& body, const Seen& seen) {
  answerOn(s, status, body, seen);
}

// With minVersion 0 the library's defaults stay and maxVersion is ignored. With a minVersion set,
// a maxVersion of 0 means the highest version the library supports.
std::unique_ptr<asio::ssl::context> ServerTls(const Cert& c, int minVersion, int maxVersion) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  if (minVersion) {
    // Old versions need the lowest security level on this side too.
    SSL_CTX_set_security_level(ctx->native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx->native_handle(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx->native_handle(), minVersion);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), maxVersion);
  }
  ctx->use_certificate_chain(asio::buffer(c.cert));
  ctx->use_private_key(asio::buffer(c.key), asio::ssl::context::pem);
  return ctx;
}

Proxy::Proxy(std::uint16_t upstream) : upstream_(upstream), server_([this](tcp::socket& s) { serve(s); }) {}

std::string Proxy::Address(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(Port());
}

std::vector<HttpRequest> Proxy::Seen() {
  std::lock_guard l(m_);
  return seen_;
}

void Proxy::serve(tcp::socket& s) {
  HttpRequest req;
  if (readWhole(s, req)) return;
  {
    std::lock_guard l(m_);
    // Recorded before any reply, so a client that has its answer finds the request in Seen.
    seen_.push_back(req);
  }
  if (req.method() != http::verb::connect) {
    http::response<http::string_body> res(http::status::ok, 11);
    res.body() = R"({"via":"proxy"})";
    res.prepare_payload();
    ErrorCode ec;
    http::write(s, res, ec);
    return;
  }
  ErrorCode ec;
  tcp::socket up(s.get_executor());
  // The target named in the CONNECT is not consulted. If the connect fails, serve returns without
  // a reply and the client sees the connection end.
  up.connect({asio::ip::make_address("127.0.0.1"), upstream_}, ec);
  if (ec) return;
  asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  // Bytes both ways until either side ends; the end of one direction ends the other.
  auto pump = [](tcp::socket& from, tcp::socket& to) {
    char chunk[16 << 10];
    for (;;) {
      ErrorCode e;
      std::size_t n = from.read_some(asio::buffer(chunk), e);
      if (e || !asio::write(to, asio::buffer(chunk, n), e) || e) break;
    }
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ::shutdown(from.native_handle(), SHUT_RDWR);
  };
  // Reads block, so each direction needs its own thread. When one pump ends it shuts both sockets
  // down, which wakes the other from its read or write.
  std::thread back([&] { pump(up, s); });
  pump(s, up);
  // The thread uses s and up by reference, so it must end before serve returns and up is
  // destroyed.
  back.join();
}

}  // namespace testsupport
