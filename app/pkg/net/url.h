#pragma once
// Addresses of the services the clients reach and of the proxies in between, and the choice of a
// proxy from the environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

struct Url {
  std::string scheme;    // "http", "https", "ws", "wss"
  std::string userinfo;  // as written; User()/Password() give them percent-decoded
  std::string host;      // without brackets for IPv6
  std::string port;      // always set: the scheme's default when the address has none
  std::string target;    // path and query; "/" at least

  bool Tls() const { return scheme == "https" || scheme == "wss"; }
  std::string HostPort() const;  // for CONNECT
  std::string Host() const;      // the Host header (no default port)
  std::string User() const;
  std::string Password() const;
};

// ParseUrl reads an absolute http, https, ws or wss address. Its errors never quote the address,
// which may carry credentials.
base::Result<Url> ParseUrl(std::string_view s);

// QueryValues returns every value of one query parameter of a target, form-decoded, in order;
// Query the first of them, empty when absent.
std::vector<std::string> QueryValues(std::string_view target, std::string_view key);
std::string Query(std::string_view target, std::string_view key);

using Env = std::function<std::string(const char*)>;
// OsEnv reads the process's environment.
std::string OsEnv(const char* name);
// NoEnv is an empty environment: no proxy is asked for (the tests and fuzz targets talk to their own
// loopback servers).
std::string NoEnv(const char* name);

// ProxyFor picks the proxy for an address from the environment (read through env): HTTPS_PROXY for
// https and wss, HTTP_PROXY for http and ws, the upper-case name first, unless NO_PROXY names the
// host. Loopback addresses ("localhost", 127.0.0.0/8, ::1) never go through a proxy.
// None: connect directly. An error: a proxy is configured that cannot be used; never go around it.
base::Result<std::optional<Url>> ProxyFor(const Url& target, const Env& env);

// IsLoopback tells whether a host is "localhost" or a loopback address.
bool IsLoopback(std::string_view host);

}  // namespace net
