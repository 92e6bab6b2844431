#pragma once
// The tenant access token: asked for once for all concurrent callers and kept until 3 minutes
// before it expires (half its life when that is shorter, and never less than half a minute).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/pkg/net/http.h"
#include "base/context.h"

namespace openplatform {

// Feishu's answer to the token request.
struct TokenAnswer {
  int status = 0;
  net::Headers headers;  // a refusal's advice travels here (x-ogw-ratelimit-reset)
  bool json = true;      // false: the body was no JSON (a proxy's page), only the status speaks
  std::int64_t code = 0;
  std::string msg;
  std::string token;
  std::int64_t expire = 0;  // seconds
};

class TokenCache {
 public:
  using Fetch = std::function<base::Result<TokenAnswer>(const base::Context&)>;
  explicit TokenCache(Fetch fetch) : fetch_(std::move(fetch)) {}

  // Get gives the cached token, or asks for one; a refusal comes back as the answer with an empty
  // token. Callers that arrive while a request is under way wait for it.
  base::Result<TokenAnswer> Get(const base::Context& ctx);
  // Drop forgets `token` (when it is still the cached one), so the next Get asks again.
  void Drop(const std::string& token);

 private:
  struct Flight;
  Fetch fetch_;
  std::mutex m_;
  std::string token_;
  base::Mono until_{};
  std::shared_ptr<Flight> flight_;
};

}  // namespace openplatform
