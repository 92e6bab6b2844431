#include "app/pkg/client/client.h"

#include <algorithm>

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

// prepare makes the request of one call and the address it goes to. The address's errors never
// quote it, as net's never do.
base::Result<std::pair<net::Url, net::Request>> prepare(std::string_view method, std::string_view url) {
  if (!net::IsToken(method)) return base::Fail(base::Error::New("invalid method " + base::Quote(method)));
  auto to = net::ParseUrl(url);
  if (!to) return base::Fail(to.error());
  net::Request req{std::string(method), to->target, {{"Host", to->Host()}}, {}};
  return std::pair{std::move(*to), std::move(req)};
}

// --- the transport -----------------------------------------------------------------------------

// netHttp speaks HTTP/1.1, one connection per request, closed after the answer.
class netHttp final : public Http {
 public:
  explicit netHttp(std::optional<std::string> unixPath) : unix_(std::move(unixPath)) {}

  base::Result<std::unique_ptr<net::Streamed>> Send(const base::Context& ctx, const net::Url& to,
                                                   const net::Request& req) const override {
    auto c = std::make_unique<net::Conn>();
    if (unix_) {
      if (auto err = net::DialUnix(ctx, *c, *unix_)) return base::Fail(err);
    } else {
      if (to.scheme != "http") return base::Fail(base::Error::New("unsupported protocol scheme " + base::Quote(to.scheme)));
      if (auto err = net::DialTcp(ctx, *c, to.host, to.port)) return base::Fail(err);
    }
    return net::Exchange(ctx, std::move(c), req);
  }

 private:
  std::optional<std::string> unix_;
};

// readAtMost reads the body up to limit bytes; what was read stays in out also on failure.
base::Error readAtMost(const base::Context& ctx, net::Streamed& body, std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    auto n = body.Read(ctx, out, std::min(limit - out.size(), kChunk));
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
  auto built = prepare(method, base_ + target);
  if (!built) return base::Error::Wrap("client: build request", built.error());
  auto& [to, req] = *built;
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  if (std::string t = token(); !t.empty()) req.headers.emplace_back("Authorization", "Bearer " + t);
  if (body) req.body = std::move(*body);

  auto res = http_->Send(ctx, to, req);
  if (!res) return transportError(res.error());
  std::string answer;
  if (auto err = readAtMost(ctx, **res, answer, kMaxAnswer)) return unavailable(": read response: " + err.Text());
  int status = (*res)->status;
  res->reset();
  if (status >= 200 && status <= 299) return decodeResult(answer, result);
  if (auto e = contractError(status, answer)) return e->Err();
  return unavailable(": status " + std::to_string(status) + " without a contract error body");
}

base::Error Client::Stream(const base::Context& ctx, std::string_view path, const Query& query, const StreamFunc& fn,
                           const std::function<void()>& opened) const {
  std::string url = base_ + std::string(path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  auto built = prepare("GET", url);
  if (!built) return base::Error::Wrap("client: build request", built.error());
  auto& [to, req] = *built;
  req.headers.emplace_back("Accept", "text/event-stream");
  if (std::string t = token(); !t.empty()) req.headers.emplace_back("Authorization", "Bearer " + t);

  auto res = http_->Send(ctx, to, req);
  if (!res) return ctx.Done() ? base::Error() : transportError(res.error());
  net::Streamed& body = **res;
  if (!HeaderValue(body.headers, "Content-Type").starts_with("text/event-stream")) {
    std::string answer;
    (void)readAtMost(ctx, body, answer, kMaxErrorBody);
    if (auto e = contractError(body.status, answer)) return e->Err();
    return unavailable(": status " + std::to_string(body.status) + " is not an event stream");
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
    auto n = body.Read(ctx, buf, std::min(kChunk, kMaxAnswer - buf.size()));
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
                                                                                   std::int32_t limit,
                                                                                   std::int64_t before) const {
  api::ListSessionCopyMessagesRequest req;
  req.session = std::string(session);
  req.latest = true;
  if (limit > 0) req.limit = limit;
  if (before > 0) req.before = before;
  return read<api::ListSessionCopyMessagesResult>(ctx, *this, &req, messagesRow());
}

}  // namespace client
