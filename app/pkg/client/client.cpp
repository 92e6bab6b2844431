#include "app/pkg/client/client.h"

#include <algorithm>
#include <charconv>

#include "api/common/errors.h"
#include "api/data/devices.h"
#include "api/data/sessions.h"
#include "api/http/apierror/error.h"
#include "app/pkg/client/decode.h"
#include "app/pkg/client/routes.h"
#include "app/pkg/client/errors.h"
#include "app/pkg/net/dial.h"
#include "app/pkg/net/http.h"
#include "base/format.h"
#include "base/strings.h"

namespace client {

namespace {

constexpr std::size_t kMaxErrorBody = 1 << 20;  // of an answer that should have been an event stream
constexpr std::size_t kLineStart = 64 << 10;
constexpr std::size_t kChunk = 64 << 10;
constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::hours(1);

// buildRequest splits an absolute address into what the transport needs.
base::Result<HttpRequest> buildRequest(std::string_view method, std::string_view url) {
  if (!net::IsToken(method)) return base::Fail(base::Error::New("invalid method " + base::Quote(method)));
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::New("parse " + base::Quote(url) + ": " + std::string(why)));
  };
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return bad("invalid character in URL");
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing scheme");
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  HttpRequest req;
  req.method = std::string(method);
  req.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (req.target.front() == '?') req.target.insert(0, "/");
  if (authority.empty()) return bad("missing host");
  req.scheme = std::string(url.substr(0, sep));
  req.host = std::string(authority);
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535) return bad("invalid port");
    req.port = n;
  }
  return req;
}

std::string_view hostOnly(std::string_view authority) {
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
    authority = authority.substr(0, colon);
  if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  return authority;
}

// --- the transport -----------------------------------------------------------------------------

// streamedBody reads an answer's body on the request's context; it owns the connection.
class streamedBody final : public HttpBody {
 public:
  streamedBody(base::Context ctx, std::unique_ptr<net::Streamed> s) : ctx_(std::move(ctx)), s_(std::move(s)) {}
  base::Result<std::size_t> Read(std::string& out, std::size_t max) override { return s_->Read(ctx_, out, max); }

 private:
  base::Context ctx_;
  std::unique_ptr<net::Streamed> s_;
};

// netHttp speaks HTTP/1.1, one connection per request, closed after the answer.
class netHttp final : public Http {
 public:
  explicit netHttp(std::optional<std::string> unixPath) : unix_(std::move(unixPath)) {}

  base::Result<HttpResponse> Send(const base::Context& ctx, const HttpRequest& r) const override {
    auto c = std::make_unique<net::Conn>();
    if (unix_) {
      if (auto err = net::DialUnix(ctx, *c, *unix_)) return base::Fail(err);
    } else {
      if (r.scheme != "http") return base::Fail(base::Error::New("unsupported protocol scheme " + base::Quote(r.scheme)));
      if (auto err = net::DialTcp(ctx, *c, hostOnly(r.host), std::to_string(r.port))) return base::Fail(err);
    }
    net::Request req{r.method, r.target, {{"Host", r.host}}, r.body.value_or("")};
    req.headers.insert(req.headers.end(), r.headers.begin(), r.headers.end());
    auto s = net::Exchange(ctx, std::move(c), req);
    if (!s) return base::Fail(s.error());
    HttpResponse res;
    res.status = (*s)->status;
    res.headers = std::move((*s)->headers);
    res.body = std::make_unique<streamedBody>(ctx, std::move(*s));
    return res;
  }

 private:
  std::optional<std::string> unix_;
};

// readAtMost reads the body up to limit bytes; what was read stays in out also on failure.
base::Error readAtMost(HttpBody& body, std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    auto n = body.Read(out, std::min(limit - out.size(), kChunk));
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return {};
}

std::optional<Error> contractError(int status, std::string_view body) {
  api::ErrorResponse r;
  if (rec::Decode(body, r) || !r.error) return std::nullopt;
  const api::Error& e = *r.error;
  Error out;
  out.Code = e.code;
  out.Message = e.message;
  if (e.field) out.Field = *e.field;
  if (e.details) out.Details = *e.details;
  if (r.request_id) out.RequestID = *r.request_id;
  out.Status = status;
  if (e.reason) out.Reason = *e.reason;
  // The wait is the host's to name, but not beyond an hour: a larger number would also overflow.
  if (e.retry_after_ms && *e.retry_after_ms > 0)
    out.RetryAfter = std::chrono::milliseconds(std::min<std::int64_t>(*e.retry_after_ms, kMaxRetryAfter.count()));
  return out;
}

}  // namespace

// --- errors and helpers ------------------------------------------------------------------------

std::string Error::Text() const {
  std::string out(api::String(Code));
  if (!Field.empty()) out += " (" + Field + ")";
  return out + ": " + Message;
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      base::PercentEncode(out, k, base::kQueryKeep, true);
      out += '=';
      base::PercentEncode(out, v, base::kQueryKeep, true);
    }
  }
  return out;
}

std::shared_ptr<const Http> NewTcpHttp() { return std::make_shared<netHttp>(std::nullopt); }

std::shared_ptr<const Http> NewUnixHttp(std::string path) { return std::make_shared<netHttp>(std::move(path)); }

// --- the client --------------------------------------------------------------------------------

Client Client::New(std::string base, std::shared_ptr<const Http> http, TokenFunc token) {
  Client c;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.base_ = std::move(base);
  c.http_ = http ? std::move(http) : NewTcpHttp();
  c.token_ = std::move(token);
  return c;
}

Client Client::NewSocketWith(std::string socketPath, TokenFunc token) {
  return New(std::string(kSocketBase), NewUnixHttp(std::move(socketPath)), std::move(token));
}

Client Client::NewSocket(std::string socketPath, std::string token) {
  return NewSocketWith(std::move(socketPath), [t = std::move(token)] { return t; });
}

Client Client::WithHold(Hold hold) const {
  Client c = *this;
  c.hold_ = std::move(hold);
  return c;
}

std::string Client::token() const { return token_ ? token_() : std::string(); }

base::Error Client::Do(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                       const rec::Record* request, rec::Record& result) const {
  std::string target(path);
  if (!query.empty()) target += "?" + EncodeQuery(query);
  std::optional<std::string> body;
  if (request) {
    auto enc = rec::Encode(*request);
    if (!enc) return base::Error::Wrap("client: encode request", enc.error());
    body = std::move(*enc);
  }
  if (hold_)
    if (auto err = hold_(ctx, method, target, body ? std::string_view(*body) : std::string_view())) return err;
  auto req = buildRequest(method, base_ + target);
  if (!req) return base::Error::Wrap("client: build request", req.error());
  if (body) req->headers.emplace_back("Content-Type", "application/json");
  req->headers.emplace_back("Accept", "application/json");
  if (std::string t = token(); !t.empty()) req->headers.emplace_back("Authorization", "Bearer " + t);
  req->body = std::move(body);

  auto res = http_->Send(ctx, *req);
  if (!res) return transportError(res.error());
  std::string answer;
  if (auto err = readAtMost(*res->body, answer, kMaxAnswer)) return unavailable(": read response: " + err.Text());
  res->body.reset();
  if (res->status >= 200 && res->status <= 299) return decodeResult(answer, result);
  if (auto e = contractError(res->status, answer)) return e->Err();
  return unavailable(": status " + std::to_string(res->status) + " without a contract error body");
}

base::Error Client::Stream(const base::Context& ctx, std::string_view path, const Query& query, const StreamFunc& fn,
                           const std::function<void()>& opened) const {
  std::string url = base_ + std::string(path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  auto req = buildRequest("GET", url);
  if (!req) return base::Error::Wrap("client: build request", req.error());
  req->headers.emplace_back("Accept", "text/event-stream");
  if (std::string t = token(); !t.empty()) req->headers.emplace_back("Authorization", "Bearer " + t);

  auto res = http_->Send(ctx, *req);
  if (!res) return ctx.Done() ? base::Error() : transportError(res.error());
  HttpBody& body = *res->body;
  if (!HeaderValue(res->headers, "Content-Type").starts_with("text/event-stream")) {
    std::string answer;
    (void)readAtMost(body, answer, kMaxErrorBody);
    if (auto e = contractError(res->status, answer)) return e->Err();
    return unavailable(": status " + std::to_string(res->status) + " is not an event stream");
  }
  if (opened) opened();

  std::string buf, event;
  buf.reserve(kLineStart);
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  for (;;) {
    std::size_t from = 0;
    for (auto lf = buf.find('\n', scanned); lf != std::string::npos; lf = buf.find('\n', from)) {
      std::string_view line(buf.data() + from, lf - from);
      from = lf + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event: ")) {
        event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        if (auto err = fn(event, std::string(line.substr(6)))) return err;
      } else if (line.empty()) {
        event.clear();
      }
    }
    if (from > 0) buf.erase(0, from);
    scanned = buf.size();
    if (buf.size() >= kMaxAnswer) return ctx.Done() ? base::Error() : unavailable(": read event stream: line too long");
    auto n = body.Read(buf, std::min(kChunk, kMaxAnswer - buf.size()));
    if (!n) return ctx.Done() ? base::Error() : transportError(base::Error::Wrap("read event stream", n.error()));
    if (*n == 0) break;
  }
  if (!buf.empty() && !ctx.Done()) {
    std::string_view line(buf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data: ")) return fn(event, std::string(line.substr(6)));
  }
  return {};
}

// --- the typed operations ----------------------------------------------------------------------

// The rows are fixed once client::Init has run, so each is looked up once.
namespace {
const routes::Op& messagesRow() {
  static const routes::Op& row = typedRow("sessions", "ListSessionCopyMessages");
  return row;
}
}  // namespace

base::Result<api::GetSessionOpResult> Client::GetSessionOp(const base::Context& ctx,
                                                           const api::GetSessionOpRequest& req) const {
  static const routes::Op& row = typedRow("sessions", "GetSessionOp");
  return read<api::GetSessionOpResult>(ctx, *this, &req, row);
}

base::Result<api::SessionOpResult> Client::SendSessionOp(const base::Context& ctx,
                                                         const api::SendSessionOpRequest& req) const {
  static const routes::Op& row = typedRow("sessions", "SendSessionOp");
  return write<api::SessionOpResult>(ctx, *this, &req, row);
}

base::Result<api::GetSessionCopyResult> Client::GetSessionCopy(const base::Context& ctx,
                                                               const api::GetSessionCopyRequest& req) const {
  static const routes::Op& row = typedRow("sessions", "GetSessionCopy");
  return read<api::GetSessionCopyResult>(ctx, *this, &req, row);
}

base::Result<api::ListTreeResult> Client::ListTree(const base::Context& ctx, const api::ListTreeRequest& req) const {
  static const routes::Op& row = typedRow("devices", "ListTree");
  return read<api::ListTreeResult>(ctx, *this, &req, row);
}

base::Result<api::ListSessionCopyMessagesResult> Client::ListSessionCopyMessages(const base::Context& ctx,
                                                                                 std::string_view session,
                                                                                 std::int64_t after,
                                                                                 std::int32_t limit) const {
  api::ListSessionCopyMessagesRequest req;
  req.session = std::string(session);
  if (after > 0) req.after = after;
  if (limit > 0) req.limit = limit;
  return read<api::ListSessionCopyMessagesResult>(ctx, *this, &req, messagesRow());
}

base::Result<api::ListSessionCopyMessagesResult> Client::LatestSessionCopyMessages(const base::Context& ctx,
                                                                                   std::string_view session,
                                                                                   std::int32_t limit) const {
  api::ListSessionCopyMessagesRequest req;
  req.session = std::string(session);
  req.latest = true;
  if (limit > 0) req.limit = limit;
  return read<api::ListSessionCopyMessagesResult>(ctx, *this, &req, messagesRow());
}

}  // namespace client
