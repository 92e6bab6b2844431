#include "app/pkg/net/dial.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/pkg/net/internal/conn.h"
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

namespace {

// The trusted roots file, read when a peer's chain asks for a root rather than all at once: loaded
// whole, the system's roots take more memory than the rest of the idle program's heap, and a
// connection needs one or two of them. A first look indexes the file by subject; a root found is
// added to the store, which answers every later look itself.
class lazyRoots {
 public:
  explicit lazyRoots(std::string file) : file_(std::move(file)) {}

  static int bySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    auto* self = static_cast<lazyRoots*>(X509_LOOKUP_get_method_data(lu));
    if (type != X509_LU_X509 || !self) return 0;
    return self->find(X509_LOOKUP_get_store(lu), name, ret);
  }

 private:
  int find(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    std::lock_guard l(m_);
    if (!indexed_) index();
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return 0;
    auto [from, to] = at_.equal_range(hash);
    if (from == to) return 0;
    BIO* in = BIO_new_file(file_.c_str(), "r");
    if (!in) return 0;
    // Every root of that subject goes to the store (a renewed root can share its name with the old
    // one); the first is the answer, and the store tries the others itself.
    int found = 0;
    for (auto it = from; it != to; ++it) {
      if (BIO_seek(in, it->second) < 0) break;
      X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
      if (x && X509_NAME_cmp(X509_get_subject_name(x), name) == 0 && X509_STORE_add_cert(store, x) == 1 && !found)
        found = X509_OBJECT_set1_X509(ret, x);
      X509_free(x);
    }
    BIO_free(in);
    ERR_clear_error();  // a root that did not read is only not found
    return found;
  }

  void index() {
    indexed_ = true;
    BIO* in = BIO_new_file(file_.c_str(), "r");
    if (!in) {
      ERR_clear_error();
      return;
    }
    for (;;) {
      long at = BIO_tell(in);
      X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
      if (!x) break;
      int ok = 0;
      unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, &ok);
      if (ok) at_.emplace(hash, at);
      X509_free(x);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the file reads as a failed read
  }

  std::mutex m_;
  const std::string file_;
  bool indexed_ = false;
  std::multimap<unsigned long, long> at_;  // subject hash to where its certificate begins
};

std::string fromEnv(const char* name, const char* otherwise) {
  const char* v = std::getenv(name);
  return v ? v : otherwise;
}

// trustSystemRoots makes the store trust what OpenSSL's default paths hold: the roots file (its
// environment variable or the built-in path) and the hashed roots folder, both read on demand.
bool trustSystemRoots(X509_STORE* store) {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("velk roots file");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, lazyRoots::bySubject);
    return m;
  }();
  if (!method) return false;
  X509_LOOKUP* file = X509_STORE_add_lookup(store, method);
  if (!file) return false;
  static lazyRoots roots(fromEnv(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  X509_LOOKUP_set_method_data(file, &roots);
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir) return false;
  std::string dirs = fromEnv(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  (void)X509_LOOKUP_add_dir(dir, dirs.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  return true;
}

// sessions keeps the last TLS session each host gave, so that the next connection to it resumes
// that session instead of a full handshake: a request goes out a round trip and a certificate check
// sooner. A session is only offered to the host name it was verified for. The few hosts the plugin
// speaks to are kept for good; past kMaxHosts, new hosts are simply not remembered.
class sessions {
 public:
  static sessions& get() {
    static sessions* s = new sessions;
    return *s;
  }

  // Offer sets the session last kept for host on ssl, and marks ssl as host's for the session the
  // server hands out on it.
  void Offer(SSL* ssl, const std::string& host) {
    std::lock_guard l(m_);
    auto it = byHost_.find(host);
    if (it == byHost_.end()) {
      if (byHost_.size() >= kMaxHosts) return;
      it = byHost_.emplace(host, nullptr).first;
    }
    SSL_set_ex_data(ssl, index(), const_cast<std::string*>(&it->first));  // a map key stays where it is
    if (it->second && SSL_SESSION_is_resumable(it->second)) SSL_set_session(ssl, it->second);
  }

  static void Enable(SSL_CTX* ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) { return get().keep(ssl, session); });
  }

 private:
  static constexpr std::size_t kMaxHosts = 32;

  static int index() {
    static int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }

  // keep keeps a copy of session when ssl belongs to a known host. A copy, because a connection
  // closed without TLS's own goodbye (as ours are, after their one answer) marks its session as not
  // to be resumed.
  int keep(SSL* ssl, SSL_SESSION* session) {
    auto* host = static_cast<const std::string*>(SSL_get_ex_data(ssl, index()));
    if (!host) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    std::lock_guard l(m_);
    SSL_SESSION*& kept = byHost_.at(*host);
    if (kept) SSL_SESSION_free(kept);
    kept = copy;
    return 0;
  }

  std::mutex m_;
  std::map<std::string, SSL_SESSION*> byHost_;
};

}  // namespace

base::Result<asio::ssl::context*> TlsContext() {
  static asio::ssl::context* ctx = []() -> asio::ssl::context* {
    try {
      auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
      c->set_verify_mode(asio::ssl::verify_peer);
      // The minimum version is our own floor, whatever the system's OpenSSL settings allow.
      if (!trustSystemRoots(SSL_CTX_get_cert_store(c->native_handle())) ||
          SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION) != 1) {
        delete c;
        return nullptr;
      }
      sessions::Enable(c->native_handle());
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
    ec = Step(c, ctx, [&](auto done) {
      ResolverOf(c).async_resolve(std::string(host), std::string(port),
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
    Socket& s = StreamOf(c).socket();
    ErrorCode ignored;
    s.close(ignored);
    s.open(ep.protocol(), ec);
    if (!ec) ec = Step(c, ctx, [&](auto done) { s.async_connect(ep, done); });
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
  Socket& s = StreamOf(c).socket();
  ErrorCode ec;
  s.open(ep.protocol(), ec);
  if (!ec) ec = Step(c, ctx, [&](auto done) { s.async_connect(ep, done); });
  if (ec) return base::Error::Format("dial unix {}: {}", path, Why(ctx, ec));
  return {};
}

base::Error Tunnel(const base::Context& ctx, Conn& c, const Url& proxy, const std::string& target) {
  http::request<http::empty_body> req(http::verb::connect, target, 11);
  req.set(http::field::host, target);
  if (!proxy.userinfo.empty())
    req.set(http::field::proxy_authorization, "Basic " + base::Base64(proxy.User() + ":" + proxy.Password()));
  ErrorCode ec = Step(c, ctx, [&](auto done) {
    http::async_write(StreamOf(c), req, [done](ErrorCode e, std::size_t) { done(e); });
  });
  if (ec) return base::Error::Format("proxy: {}", Why(ctx, ec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  ec = Step(c, ctx, [&](auto done) {
    http::async_read_header(StreamOf(c), buf, parser, [done](ErrorCode e, std::size_t) { done(e); });
  });
  if (ec) return base::Error::Format("proxy: {}", Why(ctx, ec));
  if (parser.get().result_int() / 100 != 2)
    return base::Error::Format("proxy refused the tunnel, HTTP {}", parser.get().result_int());
  return {};
}

base::Error StartTls(const base::Context& ctx, Conn& c, const std::string& host) {
  auto settings = TlsContext();
  if (!settings) return settings.error();
  auto& tls = StreamOf(c).UseTls(**settings);
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  bool address = !ec;
  // Server names are host names only.
  if (!address && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    return base::Error::New("tls: cannot set the server name");
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  sessions::get().Offer(tls.native_handle(), host);
  ec = Step(c, ctx, [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, done); });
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
