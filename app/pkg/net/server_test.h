#pragma once
// Servers on 127.0.0.1 for the network tests: each connection runs on a thread of its own, and
// certificates are made here, at test time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A TCP server that runs serve(socket) for each connection, on a thread of its own. Serve functions
// never close their socket (shutting it down drops a connection): the server closes it once their
// thread ended, so its descriptor cannot be reused while the server may still shut it down.
class Server {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit Server(Serve serve) : serve_(std::move(serve)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(ioc_);
        ErrorCode ec;
        acc_.accept(*s, ec);
        if (ec || stopping_) return;
        std::lock_guard l(m_);
        socks_.push_back(s);
        conns_.emplace_back([this, s] { serve_(*s); });
      }
    });
  }
  // Stops accepting, ends the connections that still read or write, and waits for them.
  ~Server() {
    stopping_ = true;
    ErrorCode ec;
    tcp::socket wake(ioc_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    accept_.join();
    std::lock_guard l(m_);
    for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }
  std::string Address(const std::string& scheme, const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port());
  }

 private:
  Serve serve_;
  asio::io_context ioc_;
  tcp::acceptor acc_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::list<std::thread> conns_;
  std::thread accept_;
};

// Answer reads one request, shows it to seen (before the answer goes out) and writes a response
// with the body.
template <class Stream>
void Answer(Stream& s, int status, const std::string& body,
            const std::function<void(const http::request<http::string_body>&)>& seen = {}) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  ErrorCode ec;
  http::read(s, buf, req, ec);
  if (ec) return;
  if (seen) seen(req);
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "application/json");
  res.body() = body;
  res.prepare_payload();
  http::write(s, res, ec);
}

struct Cert {
  std::string cert, key;
};

// SelfSigned makes a certificate for one DNS name.
inline Cert SelfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, len);
    BIO_free(b);
    return out;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// The certificates of the tests, and the roots file that trusts some of them, made once per process:
// the client reads its trusted roots once, at its first TLS connection, so every test that speaks
// TLS asks for these first.
struct Certs {
  Cert localhost = SelfSigned("localhost");
  Cert feishu = SelfSigned("open.feishu.test");  // a name that never resolves: reached through a proxy
  Cert otherName = SelfSigned("other.example");
  Cert unknown = SelfSigned("localhost");  // right name, not trusted
  std::filesystem::path roots =
      std::filesystem::temp_directory_path() / ("velk-roots-" + std::to_string(::getpid()) + ".pem");
  Certs() {
    std::ofstream(roots) << localhost.cert << feishu.cert << otherName.cert;
    ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  }
  ~Certs() { std::filesystem::remove(roots); }
  static Certs& Get() {
    static Certs c;
    return c;
  }
};

// ServerTls is a server's TLS settings for one certificate, with an optional range of versions.
inline std::unique_ptr<asio::ssl::context> ServerTls(const Cert& c, int minVersion = 0, int maxVersion = 0) {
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

// Proxy is an HTTP proxy: a CONNECT tunnel goes to 127.0.0.1 at `upstream` whatever it names, any
// other request is answered by the proxy itself. It records the heads of the requests it reads.
class Proxy {
 public:
  explicit Proxy(unsigned short upstream = 0) : upstream_(upstream), server_([this](tcp::socket& s) { serve(s); }) {}
  unsigned short port() const { return server_.port(); }
  std::string Address(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
  }
  std::vector<http::request<http::string_body>> Seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void serve(tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    ErrorCode ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard l(m_);
      seen_.push_back(req);
    }
    if (req.method() != http::verb::connect) {
      http::response<http::string_body> res(http::status::ok, 11);
      res.body() = R"({"via":"proxy"})";
      res.prepare_payload();
      http::write(s, res, ec);
      return;
    }
    tcp::socket up(s.get_executor());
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
    std::thread back([&] { pump(up, s); });
    pump(s, up);
    back.join();
  }

  unsigned short upstream_;
  std::mutex m_;
  std::vector<http::request<http::string_body>> seen_;
  Server server_;  // last: its connections end before what they use
};

}  // namespace net::test
