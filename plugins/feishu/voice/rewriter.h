#pragma once
// Rewriting a reply into a spoken style with a chat-completions service (the speech provider's
// compatible mode), optionally as a short summary.
#include <optional>
#include <string>
#include <string_view>

#include "app/pkg/net/http.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace voice {

using namespace std::chrono_literals;

// Rewriter is configured once and holds no mutable state.
class Rewriter {
 public:
  std::string BaseURL;  // the compatible-mode API ("https://host/compatible-mode/v1"); http for tests
  std::string Key;      // sent as a bearer token
  std::string Model = "qwen-flash";
  base::Duration Timeout = 15s;  // one whole rewrite, the answer's body included
  std::optional<net::HttpOptions> HTTP;  // absent: the default client (proxies from the environment)
  double InPrice = 0.15;         // yuan per million prompt tokens
  double OutPrice = 1.5;         // yuan per million completion tokens

  // Rewrite gives the spoken form of text; a positive limit asks for a summary of at most that many
  // characters. cost is what the service charged, set on every path (0 when nothing was charged).
  base::Error Rewrite(const base::Context& ctx, std::string_view text, int limit, std::string& out,
                      double& cost) const;
};

}  // namespace voice
