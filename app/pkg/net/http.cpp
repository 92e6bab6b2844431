/*
 * Sends one HTTP/1.1 request per connection and reads the answer back in pieces. HttpClient::Do
 * checks the request, dials, adds its own headers and hands the connection to Exchange, which
 * writes the request and reads the head. Exchange returns a reader that owns the connection, and
 * Do drains it up to the body limit. Requests are checked in Do and again in Exchange, since
 * Exchange can also be called directly.
 */
#include "app/pkg/net/http.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>

#include "app/pkg/net/dial.h"
#include "app/pkg/net/internal/conn.h"
#include "base/strings.h"

namespace net {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kChunk = 64 << 10;

// Takes an unsigned char so that bytes from 0x80 up compare above 'z' and are refused, whatever
// the sign of char.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Error invalid(std::string_view what) { return base::Error::Format("invalid request: {}", what); }

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// Returns the first match, ignoring ASCII case. An absent header and one with an empty value both
// give "".
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

base::Error ValidHeaders(const Headers& h) {
  for (const auto& [k, v] : h) {
    if (!IsToken(k)) return invalid("bad header name");
    // A line break inside a value would end the header early and let the rest pass as another
    // header or as the body.
    for (unsigned char c : v)
      if (c == '\r' || c == '\n' || c == '\0') return invalid("bad header value");
  }
  return {};
}

namespace {

// wireStreamed reads the body from the connection, after the head that Exchange read.
class wireStreamed final : public Streamed {
 public:
  explicit wireStreamed(std::unique_ptr<Conn> c) : conn(std::move(c)) {}

  // Appends at most max bytes to out and returns their number; 0 means the body has ended. It
  // loops because a read may consume only framing, such as a chunk header, and yield no body
  // bytes. Bytes that came before an error stay in out.
  base::Result<std::size_t> Read(const base::Context& ctx, std::string& out, std::size_t max) override {
    if (max == 0) return 0;
    auto& p = parser;
    while (!p.is_done()) {
      std::size_t old = out.size();
      out.resize(old + max);
      auto& body = p.get().body();
      body.data = out.data() + old;
      body.size = max;
      ErrorCode ec = Step(*conn, ctx, [&](auto done) {
        http::async_read_some(StreamOf(*conn), buf, p, [done](ErrorCode e, std::size_t) { done(e); });
      });
      // The parser lowers body.size to the space left over: with max 65536 and 65000 left, 536
      // bytes arrived, and out is cut back to them.
      std::size_t n = max - body.size;
      out.resize(old + n);
      // Only says that the caller's space is full; the next call supplies more.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return base::Fail(base::Error::New(Why(ctx, ec)));
      if (n > 0) return n;
    }
    return 0;
  }

  std::unique_ptr<Conn> conn;
  // Reading the head may pull in the start of the body, so the same buffer and parser must serve
  // Exchange and every later Read.
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
};

base::Error validRequest(const Request& r) {
  if (!IsToken(r.method)) return invalid("bad method");
  if (r.target.empty()) return invalid("empty target");
  // A blank or line break in the target would break up the request line.
  for (unsigned char ch : r.target)
    if (ch <= ' ' || ch == 0x7f) return invalid("bad target");
  return ValidHeaders(r.headers);
}

}  // namespace

base::Result<std::unique_ptr<Streamed>> Exchange(const base::Context& ctx, std::unique_ptr<Conn> c, const Request& r) {
  if (auto err = validRequest(r)) return base::Fail(err);

  auto out = std::make_unique<wireStreamed>(std::move(c));
  auto& impl = *out;
  Conn& conn = *impl.conn;
  try {
    http::request<http::span_body<const char>> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    // set replaces an earlier field of the same name, so of duplicates the last one wins.
    for (const auto& [k, v] : r.headers) req.set(k, v);
    // Comes after the caller's headers so that it overrides any Connection among them.
    req.set(http::field::connection, "close");
    req.body() = {r.body.data(), r.body.size()};
    // Derives the length header from the body; it throws for a TRACE request with a body, which
    // the catch below turns into an invalid-request error.
    req.prepare_payload();
    ErrorCode ec = Step(conn, ctx, [&](auto done) {
      http::async_write(StreamOf(conn), req, [done](ErrorCode e, std::size_t) { done(e); });
    });
    if (ec) return base::Fail(base::Error::Format("write request: {}", Why(ctx, ec)));
  } catch (const std::exception& e) {
    return base::Fail(invalid(e.what()));
  }

  impl.parser.body_limit(boost::none);  // the reader decides how much it reads
  ErrorCode ec = Step(conn, ctx, [&](auto done) {
    http::async_read_header(StreamOf(conn), impl.buf, impl.parser, [done](ErrorCode e, std::size_t) { done(e); });
  });
  if (ec) return base::Fail(base::Error::Format("read response: {}", Why(ctx, ec)));
  const auto& head = impl.parser.get();
  out->status = static_cast<int>(head.result_int());
  for (const auto& f : head) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

base::Result<HttpClient> HttpClient::New(std::string_view base, HttpOptions opts) {
  auto u = ParseUrl(base);
  if (!u) return base::Fail(base::Error::Wrap("base address", u.error()));
  if (u->scheme != "http" && u->scheme != "https")
    return base::Fail(base::Error::New("base address: not http or https"));
  auto proxy = ProxyFor(*u, opts.env);
  if (!proxy) return base::Fail(proxy.error());
  HttpClient c;
  c.base_ = *u;
  // Cuts the query and then trailing slashes, so a base target of "/api/?x=1" leaves "/api" and
  // joins with "/v1" as "/api/v1".
  c.prefix_ = u->target == "/" ? "" : u->target.substr(0, u->target.find('?'));
  while (!c.prefix_.empty() && c.prefix_.back() == '/') c.prefix_.pop_back();
  c.proxy_ = std::move(*proxy);
  c.opts_ = std::move(opts);
  return c;
}

base::Result<Response> HttpClient::Do(const base::Context& parent, const Request& r) const {
  if (auto err = validRequest(r)) return base::Fail(err);  // before anything is dialled
  // One time limit covers dialling, the exchange and reading the whole body.
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.timeout);
  auto conn = Dial(ctx, base_, proxy_);
  if (!conn) return base::Fail(conn.error());

  Request req;
  req.method = r.method;
  req.target = prefix_ + r.target;
  // A plain request through a proxy names the whole address; one through a tunnel does not.
  bool viaProxy = proxy_ && !base_.Tls();
  if (viaProxy) req.target = base_.scheme + "://" + base_.Host() + req.target;
  req.headers = {{"Host", base_.Host()}, {"User-Agent", "velk-feishu"}};
  if (viaProxy && !proxy_->userinfo.empty())
    req.headers.emplace_back("Proxy-Authorization",
                             "Basic " + base::Base64(proxy_->User() + ":" + proxy_->Password()));
  // The caller's headers go last, so through set in Exchange they replace the defaults of the same
  // name.
  req.headers.insert(req.headers.end(), r.headers.begin(), r.headers.end());
  req.body = r.body;
  auto s = Exchange(ctx, std::move(*conn), req);
  if (!s) return base::Fail(s.error());

  Response out;
  out.status = (*s)->status;
  out.headers = std::move((*s)->headers);
  for (;;) {
    // One byte past the limit tells a body that is too long, without reading the rest.
    std::size_t room = opts_.maxBody + 1 - out.body.size();
    auto n = (*s)->Read(ctx, out.body, std::min(room, kChunk));
    if (!n) return base::Fail(base::Error::Wrap("read response", n.error()));
    if (*n == 0) break;
    if (out.body.size() > opts_.maxBody) return base::Fail(base::Error::New("read response: body limit exceeded"));
  }
  return out;
}

}  // namespace net
