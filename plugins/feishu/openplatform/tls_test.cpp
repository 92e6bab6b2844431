// HTTPS against a local TLS server with certificates made here: the peer and its host name are
// verified against the trusted roots, and the server name goes out in the handshake.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/feishu/openplatform/client.h"
#include "plugins/feishu/openplatform/transport.h"

namespace openplatform {
namespace {

namespace http = beast::http;

struct Cert {
  std::string cert, key;
};

// selfSigned makes a certificate for one DNS name.
Cert selfSigned(const std::string& name) {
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

// A server that answers each TLS connection with one token answer and notes the server name.
struct TlsServer {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  std::mutex m;
  std::string sni;
  std::atomic<bool> stopping{false};

  explicit TlsServer(const Cert& c) {
    ssl.use_certificate_chain(asio::buffer(c.cert));
    ssl.use_private_key(asio::buffer(c.key), asio::ssl::context::pem);
    t = std::thread([this] {
      for (;;) {
        ErrorCode ec;
        asio::ip::tcp::socket s(ioc);
        acc.accept(s, ec);
        if (ec || stopping) return;
        beast::ssl_stream<asio::ip::tcp::socket> tls(std::move(s), ssl);
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard l(m);
          sni = name;
        }
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(tls, buf, req, ec);
        http::response<http::string_body> res(http::status::ok, 11);
        res.body() = R"({"code":0,"msg":"ok","tenant_access_token":"t-tls","expire":7200})";
        res.prepare_payload();
        http::write(tls, res, ec);
        tls.shutdown(ec);
      }
    });
  }
  ~TlsServer() {
    // The accept blocks; a connection of our own wakes it.
    stopping = true;
    ErrorCode ec;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    t.join();
  }
  unsigned short port() { return acc.local_endpoint().port(); }
};

// The certificates, and the roots file that trusts two of them, are made once per process: the
// client reads its trusted roots once, at its first TLS connection.
struct Certs {
  Cert trusted = selfSigned("localhost");
  Cert otherName = selfSigned("other.example");
  Cert unknown = selfSigned("localhost");
  std::filesystem::path roots =
      std::filesystem::temp_directory_path() / ("velk-roots-" + std::to_string(::getpid()) + ".pem");
  Certs() {
    std::ofstream(roots) << trusted.cert << otherName.cert;
    ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  }
  ~Certs() { std::filesystem::remove(roots); }
};

TEST(Tls, PeerAndHostNameAreVerified) {
  static Certs certs;
  const Cert& trusted = certs.trusted;
  const Cert& otherName = certs.otherName;
  const Cert& unknown = certs.unknown;

  auto token = [](unsigned short port) {
    Config cfg;
    cfg.baseURL = "https://localhost:" + std::to_string(port);
    cfg.env = [](const char*) { return std::string(); };
    return (*Client::New(cfg))->TenantToken(base::Context::Background());
  };
  {
    TlsServer s(trusted);
    auto t = token(s.port());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->token, "t-tls");
    std::lock_guard l(s.m);
    EXPECT_EQ(s.sni, "localhost");
  }
  {
    TlsServer s(otherName);  // trusted, but for another host
    auto t = token(s.port());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Text().starts_with("tenant token: tls: ")) << t.error().Text();
  }
  {
    TlsServer s(unknown);  // right name, not trusted
    auto t = token(s.port());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Text().starts_with("tenant token: tls: ")) << t.error().Text();
  }
}

}  // namespace
}  // namespace openplatform
