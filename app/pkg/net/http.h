#pragma once
// HTTP/1.1: one request per connection, the answer read whole (HttpClient) or as a stream whose
// body is read piece by piece (Exchange).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/net/conn.h"
#include "app/pkg/net/url.h"
#include "base/context.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;
// HeaderValue finds a header by name without regard to case; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string target;  // path and query
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

struct HttpOptions {
  base::Duration timeout = std::chrono::seconds(10);  // one whole exchange
  std::size_t maxBody = 8 << 20;
  Env env = OsEnv;
};

// Streamed is an answer read as far as its head, on the connection that carries it; destroying it
// closes the connection. Exchange makes the one on the wire; a transport that answers from memory
// makes its own.
class Streamed {
 public:
  virtual ~Streamed() = default;
  int status = 0;
  Headers headers;
  // Read appends at most max bytes of the body to out and gives how many; 0 at the end of the body.
  // Its errors say only why it failed: the caller names the step.
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::string& out, std::size_t max) = 0;
};

// Exchange writes one request on c with "Connection: close" and its body's length (the caller
// names Host among the headers), and reads the head of the answer. Errors: "write request: why",
// "read response: why", or "invalid request: ..." for a method, target or header that would not
// make one well-formed request (nothing is sent then).
base::Result<std::unique_ptr<Streamed>> Exchange(const base::Context& ctx, std::unique_ptr<Conn> c, const Request& req);

// IsToken tells whether s is an HTTP token, as methods and header names must be.
bool IsToken(std::string_view s);

// ValidHeaders tells what in h would break a request's head; empty when nothing does.
base::Error ValidHeaders(const Headers& h);

class HttpClient {
 public:
  // base: "http(s)://host[:port][/prefix]"; the prefix goes before every request's target. The
  // proxy is chosen here, from opts.env: one that cannot be used is an error.
  static base::Result<HttpClient> New(std::string_view base, HttpOptions opts = {});
  // One request on a new connection, the whole answer read. Errors never carry the query, a header
  // or the body; the end of ctx or the time-out ends the call at once.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const Url& base() const { return base_; }
  const std::optional<Url>& proxy() const { return proxy_; }

 private:
  Url base_;
  std::string prefix_;
  std::optional<Url> proxy_;
  HttpOptions opts_;
};

}  // namespace net
