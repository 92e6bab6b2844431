// TLS against local servers with certificates made here: the peer and its host name are verified
// against the trusted roots (also inside a proxy's tunnel), the server name goes out in the
// handshake, and nothing older than TLS 1.2 is spoken.
#include <gtest/gtest.h>

#include "app/pkg/net/dial.h"
#include "app/pkg/net/http.h"
#include "app/pkg/net/internal/conn.h"
#include "base/strings.h"
#include "testing/support/raw.h"

namespace net {
namespace {

namespace test = testsupport;
using test::Cert;
using test::Certs;
using Server = test::RawServer;

// tlsServer answers each connection's one request over TLS and notes the server name it was asked.
struct tlsServer {
  explicit tlsServer(const Cert& c, int minVersion = 0, int maxVersion = 0)
      : ctx(test::ServerTls(c, minVersion, maxVersion)), server([this](test::tcp::socket& s) {
          asio::ssl::stream<test::tcp::socket&> tls(s, *ctx);
          ErrorCode ec;
          tls.handshake(asio::ssl::stream_base::server, ec);
          if (ec) return;
          {
            std::lock_guard l(m);
            if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
            resumed.push_back(SSL_session_reused(tls.native_handle()) == 1);
          }
          test::Answer(tls, 200, R"({"code":0})");
          tls.shutdown(ec);
        }) {}
  std::string SNI() {
    std::lock_guard l(m);
    return sni;
  }
  std::vector<bool> Resumed() {
    std::lock_guard l(m);
    return resumed;
  }
  std::unique_ptr<asio::ssl::context> ctx;
  std::mutex m;
  std::string sni;
  std::vector<bool> resumed;  // by connection: whether it resumed an earlier session
  Server server;
};

base::Result<Response> get(const std::string& base, Env env = NoEnv) {
  auto c = HttpClient::New(base, HttpOptions{std::chrono::seconds(10), 8 << 20, std::move(env)});
  if (!c) return base::Fail(c.error());
  return c->Do(base::Context::Background(), {"GET", "/x", {}, ""});
}

TEST(Tls, PeerAndHostNameAreVerified) {
  auto& certs = Certs::Get();
  {
    tlsServer s(certs.localhost);
    auto r = get(s.server.Address("https", "localhost"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, R"({"code":0})");
    EXPECT_EQ(s.SNI(), "localhost");
  }
  for (const Cert* wrong : {&certs.otherName /* trusted, for another host */, &certs.unknown /* not trusted */}) {
    tlsServer s(*wrong);
    auto r = get(s.server.Address("https", "localhost"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();
  }
}

// A second connection to a host resumes the session of the first instead of a full handshake, and
// a session is never offered to another host name.
TEST(Tls, ConnectionsToOneHostResumeItsSession) {
  auto& certs = Certs::Get();
  tlsServer s(certs.localhost);
  for (int i = 0; i < 3; ++i) {
    auto r = get(s.server.Address("https", "localhost"));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(s.Resumed(), (std::vector<bool>{false, true, true}));

  // The same server under a name it has no certificate for: no session goes with the greeting, and
  // the name is checked as on a first connection.
  auto other = get(s.server.Address("https", "127.0.0.1"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().starts_with("tls: ")) << other.error().Text();
}

TEST(Tls, NothingBelowTls12IsSpoken) {
  auto& certs = Certs::Get();
  tlsServer old(certs.localhost, TLS1_1_VERSION, TLS1_1_VERSION);
  auto r = get(old.server.Address("https", "localhost"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();

  // The floor is the client's own: lowered, together with the security level that would also
  // refuse TLS 1.1, the same server is reached.
  auto settings = TlsContext();
  ASSERT_TRUE(settings);
  SSL_CTX* native = (*settings)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  int level = SSL_CTX_get_security_level(native);
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
  auto lowered = get(old.server.Address("https", "localhost"));
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_security_level(native, level);
  EXPECT_TRUE(lowered) << lowered.error().Text();
}

TEST(Tls, VerifiedInsideAProxysTunnel) {
  auto& certs = Certs::Get();
  for (const Cert* cert : {&certs.feishu, &certs.otherName}) {
    tlsServer s(*cert);
    test::Proxy proxy(s.server.Port());
    std::string proxyAddress = proxy.Address("us%40er:p%40ss%3A");
    auto env = [proxyAddress](const char* name) { return std::string(name) == "HTTPS_PROXY" ? proxyAddress : ""; };
    // The name never resolves here: only the proxy can reach it.
    auto r = get("https://open.feishu.test:" + std::to_string(s.server.Port()), env);
    auto seen = proxy.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method(), test::http::verb::connect);
    EXPECT_EQ(seen[0].target(), "open.feishu.test:" + std::to_string(s.server.Port()));
    EXPECT_EQ(seen[0][test::http::field::proxy_authorization], "Basic " + base::Base64("us@er:p@ss:"));
    if (cert == &certs.feishu) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(s.SNI(), "open.feishu.test");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace net
