/*
 * Sends one HTTP request over a connection of its own and reads the whole answer. New settles the
 * base address, path prefix and proxy once; Do dials with them, builds the request and passes it
 * to exchange, which writes and then reads on whichever stream type Dial gave.
 */
#include "plugins/feishu/openplatform/http.h"

#include <boost/beast/http.hpp>

#include "plugins/feishu/openplatform/transport.h"
#include "base/strings.h"

namespace openplatform {

namespace http = beast::http;

namespace {

constexpr std::size_t kMaxBody = 8 << 20;

template <class S>
base::Result<Response> exchange(const base::Context& ctx, Io& io, S& stream, http::request<http::string_body>& req) {
  ErrorCode ec = io.Run(ctx, [&](auto done) { http::async_write(stream, req, [done](ErrorCode e, std::size_t) { done(e); }); });
  if (ec) return base::Fail(base::Error::Format("write: {}", Describe(ctx, ec)));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A body over 8 MiB ends as a read error, not as a shortened answer.
  parser.body_limit(kMaxBody);
  ec = io.Run(ctx, [&](auto done) { http::async_read(stream, buf, parser, [done](ErrorCode e, std::size_t) { done(e); }); });
  if (ec) return base::Fail(base::Error::Format("read: {}", Describe(ctx, ec)));
  Response out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  // Repeated headers stay separate entries in their order, and HeaderValue returns the first.
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

}  // namespace

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

base::Result<HttpClient> HttpClient::New(std::string_view base, base::Duration timeout, const Env& env) {
  auto u = ParseUrl(base);
  if (!u) return base::Fail(base::Error::Wrap("open platform address", u.error()));
  if (u->scheme != "http" && u->scheme != "https")
    return base::Fail(base::Error::New("open platform address: not http or https"));
  HttpClient c;
  c.base_ = *u;
  // The query and trailing slashes go, so that a target with its own leading slash joins well:
  // /a/b/?x becomes /a/b.
  c.prefix_ = u->target == "/" ? "" : u->target.substr(0, u->target.find('?'));
  while (!c.prefix_.empty() && c.prefix_.back() == '/') c.prefix_.pop_back();
  c.proxy_ = ProxyFor(*u, env);
  c.timeout_ = timeout;
  return c;
}

base::Result<Response> HttpClient::Do(const base::Context& parent, const Request& r) const {
  // One deadline covers dialling, writing and reading, as all three run under this ctx.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  Io io;
  auto stream = Dial(ctx, io, base_, proxy_);
  if (!stream) return base::Fail(stream.error());

  std::string target = prefix_ + r.target;
  // A plain request through a proxy names the whole address; a tunnel (https) does not.
  if (proxy_ && !base_.Tls()) target = base_.scheme + "://" + base_.Host() + target;
  http::request<http::string_body> req(http::string_to_verb(r.method), target, 11);
  req.set(http::field::host, base_.Host());
  req.set(http::field::user_agent, "velk-feishu");
  req.set(http::field::connection, "close");
  if (proxy_ && !base_.Tls() && !proxy_->userinfo.empty())
    req.set(http::field::proxy_authorization, "Basic " + Base64(proxy_->userinfo));
  // These come after the defaults because set replaces a field of the same name, so the caller's
  // value wins.
  for (const auto& [k, v] : r.headers) req.set(k, v);
  req.body() = r.body;
  // Works out Content-Length from the body, so the body must be in place first.
  req.prepare_payload();
  auto res = std::visit([&](auto& s) { return exchange(ctx, io, *s, req); }, *stream);
  if (!res) return base::Fail(res.error());
  return res;
}

}  // namespace openplatform
