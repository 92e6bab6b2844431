#pragma once
// Servers that hand the network tests each connection's raw socket, on a thread of its own, so that
// they can play well-behaved and broken servers alike; and the TLS and proxy pieces those tests
// share. The fakes' servers are in server.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/certs.h"
#include "testing/support/listener.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using HttpRequest = http::request<http::string_body>;

// RawServer runs serve(socket) for each connection on 127.0.0.1, on a thread of its own. Serve
// functions never close their socket: the server does once they returned.
class RawServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit RawServer(Serve serve);
  // Stops accepting, ends the connections that still read or write, and waits for them.
  ~RawServer();
  std::uint16_t Port() const { return listener_.Port(); }
  std::string Address(const std::string& scheme, const std::string& host = "127.0.0.1") const;

 private:
  asio::io_context ioc_;  // never run: the sockets' calls block
  Serve serve_;
  Listener listener_;  // last: its connections end before what they use
};

// ReadRequest reads one request whole; empty when that fails.
std::optional<HttpRequest> ReadRequest(tcp::socket& s);
// WaitForEnd reads until the peer closes the connection.
void WaitForEnd(tcp::socket& s);

// Answer reads one request, shows it to seen (before the answer goes out) and writes a response
// with the body.
using Seen = std::function<void(const HttpRequest&)>;
void Answer(tcp::socket& s, int status, const std::string& body, const Seen& seen = {});
void Answer(asio::ssl::stream<tcp::socket&>& s, int status, const std::string& body, const Seen& seen = {});

// ServerTls is a server's TLS settings for one certificate, with an optional range of versions.
std::unique_ptr<asio::ssl::context> ServerTls(const Cert& c, int minVersion = 0, int maxVersion = 0);

// Proxy is an HTTP proxy: a CONNECT tunnel goes to 127.0.0.1 at `upstream` whatever it names, any
// other request is answered by the proxy itself. It records the heads of the requests it reads.
class Proxy {
 public:
  explicit Proxy(std::uint16_t upstream = 0);
  std::uint16_t Port() const { return server_.Port(); }
  std::string Address(const std::string& userinfo = "") const;
  std::vector<HttpRequest> Seen();

 private:
  void serve(tcp::socket& s);

  std::uint16_t upstream_;
  std::mutex m_;
  std::vector<HttpRequest> seen_;
  RawServer server_;  // last: its connections end before what they use
};

}  // namespace testsupport
