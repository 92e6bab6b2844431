#pragma once
// One HTTP/1.1 exchange per connection with the open platform, bounded by a time-out.
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "plugins/feishu/openplatform/url.h"

namespace openplatform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// HeaderValue finds a header by name without regard to case; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string method;  // "GET", "POST", "PATCH"
  std::string target;  // path and query below the base address
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class HttpClient {
 public:
  // base: the open platform's address (its path, if any, prefixes every target); env: where the
  // proxy settings are read.
  static base::Result<HttpClient> New(std::string_view base, base::Duration timeout, const Env& env = OsEnv);

  // Do sends one request and reads the whole answer. The error (transport, time-out, the end of
  // ctx) never carries the address's query, a header or the body.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const Url& base() const { return base_; }
  base::Duration timeout() const { return timeout_; }
  const std::optional<Url>& proxy() const { return proxy_; }

 private:
  Url base_;
  std::string prefix_;
  std::optional<Url> proxy_;
  base::Duration timeout_{};
};

}  // namespace openplatform
