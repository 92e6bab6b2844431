#pragma once
// The host API client: operations sent to the local velk host over its Unix-domain socket as
// HTTP/1.1 with JSON, answers turned into result records or error values. No logging, no retries,
// no time-outs of its own: every call lasts as long as its context allows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/common/errors.h"
#include "api/data/devices.h"
#include "api/data/sessions.h"
#include "app/pkg/net/http.h"
#include "app/pkg/net/url.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/api/record.h"

namespace client {

// --- errors -------------------------------------------------------------------------------------

// The cause of every failure that is no contract error.
const base::Error& ErrDeviceUnavailable();  // "client: device unavailable"
// A write asked for without a command id; nothing was sent.
const base::Error& ErrCommandIDRequired();  // "client: write request requires command_id"
// The cause of every failed check of a successful answer; wraps ErrDeviceUnavailable.
const base::Error& ErrMalformedResponse();  // "client: device unavailable: malformed success response"

// A contract error as the host answered it. It travels as the payload of a base::Error, so callers
// find it through any wrapping they add: err.Find<client::Error>().
struct Error {
  api::Code Code{};
  std::string Message;
  std::string Field;  // the request member at fault; empty when the host named none
  std::optional<std::map<std::string, std::string>> Details;
  std::string RequestID;
  int Status = 0;  // the HTTP status of the answer
  std::optional<api::Reason> Reason;
  base::Duration RetryAfter{};  // zero when the host asked for no wait; at most an hour

  // "CODE (field): message", or "CODE: message" without a field.
  std::string Text() const;
  base::Error Err() const { return base::Error::WithPayload(Text(), *this); }
};

// --- transport ----------------------------------------------------------------------------------

using Headers = net::Headers;
// HeaderValue finds a header by name without regard to case; empty when absent.
using net::HeaderValue;

class Http {
 public:
  virtual ~Http() = default;
  // Send sends req (its Host header among the others) to the address `to` and returns once the
  // head of the answer arrived; the body is read on the same context. The end of ctx stops it at
  // once, and also stops reads of the body later.
  virtual base::Result<std::unique_ptr<net::Streamed>> Send(const base::Context& ctx, const net::Url& to,
                                                           const net::Request& req) const = 0;
};

// One connection per request over TCP to the request's host and port.
std::shared_ptr<const Http> NewTcpHttp();
// One connection per request over the Unix-domain socket at `path`, whatever the request names.
std::shared_ptr<const Http> NewUnixHttp(std::string path);

// --- the client ---------------------------------------------------------------------------------

// Query values by key; keys come out in ascending byte order.
using Query = std::map<std::string, std::vector<std::string>>;
// EncodeQuery form-encodes a query ("a+b%26c"); a path's parameters are routes::FillPath's.
std::string EncodeQuery(const Query& q);

using TokenFunc = std::function<std::string()>;
// Hold runs before each request of Do is sent, with the method, the path and query, and the body;
// its error stops the call unchanged.
using Hold = std::function<base::Error(const base::Context&, std::string_view method, std::string_view target,
                                       std::string_view body)>;
// StreamFunc takes one data line of an event stream with the current event name.
using StreamFunc = std::function<base::Error(const std::string& event, std::string data)>;

// The base address of the socket transport: the host name is a placeholder nobody resolves.
inline constexpr std::string_view kSocketBase = "http://velk";
// The most of an answer that is read; the rest never is.
inline constexpr std::size_t kMaxAnswer = 8 << 20;

class Client {
 public:
  // New uses `http`, or TCP to the address's host when none is given; every trailing "/" of base is
  // dropped.
  static Client New(std::string base, std::shared_ptr<const Http> http = nullptr, TokenFunc token = {});
  static Client NewSocketWith(std::string socketPath, TokenFunc token);
  static Client NewSocket(std::string socketPath, std::string token);
  // WithHold gives a copy that runs `hold` before each request of Do.
  Client WithHold(Hold hold) const;

  const std::string& base() const { return base_; }

  // Do sends one operation: path already filled and escaped, query appended when it has a key,
  // request (or none) as the JSON body, the answer decoded and checked into result. A contract
  // error comes back as Error's payload; every other failure wraps ErrDeviceUnavailable.
  base::Error Do(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                 const rec::Record* request, rec::Record& result) const;

  // Stream holds a server-sent event stream and calls fn once per data line, in order, on this
  // thread. It returns none when the host ends the stream or ctx ends; fn's error unchanged. opened,
  // when given, runs once the answer is known to be the stream, before its first line is read: what
  // happened before that moment no line of this stream will tell.
  base::Error Stream(const base::Context& ctx, std::string_view path, const Query& query, const StreamFunc& fn,
                     const std::function<void()>& opened = {}) const;

  // The typed operations.
  base::Result<api::GetSessionOpResult> GetSessionOp(const base::Context& ctx,
                                                     const api::GetSessionOpRequest& req) const;
  base::Result<api::SessionOpResult> SendSessionOp(const base::Context& ctx,
                                                   const api::SendSessionOpRequest& req) const;
  base::Result<api::GetSessionCopyResult> GetSessionCopy(const base::Context& ctx,
                                                         const api::GetSessionCopyRequest& req) const;
  base::Result<api::ListTreeResult> ListTree(const base::Context& ctx, const api::ListTreeRequest& req) const;
  // after and limit are sent only when above 0.
  base::Result<api::ListSessionCopyMessagesResult> ListSessionCopyMessages(const base::Context& ctx,
                                                                           std::string_view session, std::int64_t after,
                                                                           std::int32_t limit) const;
  // The latest page, or with before above 0 the latest page below that number.
  base::Result<api::ListSessionCopyMessagesResult> LatestSessionCopyMessages(const base::Context& ctx,
                                                                             std::string_view session,
                                                                             std::int32_t limit,
                                                                             std::int64_t before = 0) const;

 private:
  Client() = default;
  std::string token() const;

  std::string base_;
  std::shared_ptr<const Http> http_;
  TokenFunc token_;
  Hold hold_;
};

}  // namespace client
