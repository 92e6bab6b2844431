#include "app/pkg/net/url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace net {

namespace {

bool hostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Error bad(std::string_view why) { return base::Error::New(std::string(why)); }

// splitHostPort reads "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool splitHostPort(std::string_view a, std::string& host, std::string_view& port, bool& bracketed) {
  bracketed = !a.empty() && a.front() == '[';
  if (bracketed) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    return true;
  }
  auto colon = a.rfind(':');
  host = std::string(a.substr(0, colon));
  port = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
  return true;
}

// noProxy tells whether a NO_PROXY list names the target (with or without its port): "*", a host,
// a domain with or without a leading dot (covering its subdomains), an address in brackets.
bool noProxy(std::string_view list, const Url& u) {
  std::string host = base::AsciiLower(u.host);
  for (std::string_view entry : base::Split(list, ',')) {
    std::string e = base::AsciiLower(base::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string name;
    std::string_view port;
    bool bracketed = false;
    if (e.front() == '[' || std::count(e.begin(), e.end(), ':') == 1) {
      if (!splitHostPort(e, name, port, bracketed)) continue;
    } else {
      name = e;  // a bare IPv6 address, or a name without a port
    }
    if (!port.empty() && port != u.port) continue;
    if (!bracketed && !name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) continue;
    if (host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string Url::HostPort() const { return bracketed(host) + ":" + port; }

std::string Url::Host() const {
  bool standard = port == (Tls() ? "443" : "80");
  return standard ? bracketed(host) : HostPort();
}

std::string Url::User() const { return base::PercentDecode(userinfo.substr(0, userinfo.find(':'))); }

std::string Url::Password() const {
  auto colon = userinfo.find(':');
  return colon == std::string::npos ? "" : base::PercentDecode(std::string_view(userinfo).substr(colon + 1));
}

base::Result<Url> ParseUrl(std::string_view s) {
  // A blank or a line break in an address would end up in a request line or header.
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return base::Fail(bad("address with a blank or control character"));
  Url u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return base::Fail(bad("address without a scheme"));
  u.scheme = base::AsciiLower(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return base::Fail(base::Error::Format("unsupported scheme {}", base::JsonString(u.scheme)));
  s.remove_prefix(sep + 3);
  auto end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  rest = rest.substr(0, rest.find('#'));  // a fragment never goes on the wire
  u.target = rest.empty() || rest.front() == '?' ? "/" : "";
  u.target.append(rest);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  bool v6 = false;
  if (!splitHostPort(authority, u.host, port, v6)) return base::Fail(bad("bad host"));
  if (u.host.empty()) return base::Fail(bad("address without a host"));
  if (v6) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(u.host, ec);
    if (ec) return base::Fail(bad("bad IPv6 address"));
  } else {
    for (unsigned char c : u.host)
      if (!hostChar(c)) return base::Fail(bad("bad host"));
  }
  if (port.empty()) {
    u.port = u.Tls() ? "443" : "80";
  } else {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535 || port.front() == '+')
      return base::Fail(bad("bad port"));
    u.port = std::to_string(n);
  }
  return u;
}

std::vector<std::string> QueryValues(std::string_view target, std::string_view key) {
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (std::string_view pair : base::Split(target.substr(q + 1), '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (base::PercentDecode(pair.substr(0, eq), true) == key)
      out.push_back(eq == std::string_view::npos ? "" : base::PercentDecode(pair.substr(eq + 1), true));
  }
  return out;
}

std::string Query(std::string_view target, std::string_view key) {
  auto v = QueryValues(target, key);
  return v.empty() ? "" : std::move(v.front());
}

std::string OsEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string NoEnv(const char*) { return {}; }

bool IsLoopback(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

base::Result<std::optional<Url>> ProxyFor(const Url& target, const Env& env) {
  if (IsLoopback(target.host)) return std::nullopt;
  // The upper-case name wins; which one gave the value goes into errors.
  auto pick = [&](const char* upper, const char* lower) -> std::pair<const char*, std::string> {
    std::string v(base::TrimSpace(env(upper)));
    if (!v.empty()) return {upper, v};
    return {lower, std::string(base::TrimSpace(env(lower)))};
  };
  if (noProxy(pick("NO_PROXY", "no_proxy").second, target)) return std::nullopt;
  auto [name, value] = target.Tls() ? pick("HTTPS_PROXY", "https_proxy") : pick("HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::nullopt;
  auto sep = value.find("://");
  if (sep == std::string::npos) {
    value = "http://" + value;
  } else if (std::string scheme = base::AsciiLower(value.substr(0, sep)); scheme != "http") {
    // Only plain HTTP proxies are spoken to; going around the one configured would be worse.
    return base::Fail(base::Error::Format("proxy in {}: unsupported scheme {}", name, base::JsonString(scheme)));
  }
  auto u = ParseUrl(value);
  if (!u) return base::Fail(base::Error::Wrap(std::string("proxy in ") + name, u.error()));
  return std::optional<Url>(std::move(*u));
}

}  // namespace net
