#pragma once
// Addresses of the open platform and of proxies, and the encodings the calls need.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace openplatform {

struct Url {
  std::string scheme;  // "http", "https", "ws" or "wss"
  std::string userinfo;
  std::string host;    // without brackets for IPv6
  std::string port;    // always set: the scheme's default when the address has none
  std::string target;  // path and query; "/" at least

  bool Tls() const { return scheme == "https" || scheme == "wss"; }
  // HostPort is what CONNECT requests name; Host is the Host header (no default port).
  std::string HostPort() const;
  std::string Host() const;
};

base::Result<Url> ParseUrl(std::string_view s);

// Query returns the value of one query parameter of a target, percent-decoded; empty when absent.
std::string Query(std::string_view target, std::string_view key);

// EscapePathSegment keeps letters, digits and "-_.~$&+:=@"; every other byte becomes %XX.
std::string EscapePathSegment(std::string_view s);

std::string Base64(std::string_view bytes);

// ProxyFor picks the proxy for an address from the environment (read through env): HTTPS_PROXY for
// https and wss, HTTP_PROXY for http and ws, either in upper or lower case, unless NO_PROXY names
// the host. Loopback addresses never go through a proxy.
using Env = std::function<std::string(const char*)>;
std::optional<Url> ProxyFor(const Url& target, const Env& env);
std::string OsEnv(const char* name);

}  // namespace openplatform
