/*
 * Splits addresses into their parts, puts them back together for request headers, and decides from
 * environment variables whether a connection goes through a proxy. ParseUrl normalizes as it
 * splits: the scheme in lower case, a port filled in, a target that starts with a slash, IPv6
 * hosts without brackets. The other functions rely on that form, so HostPort and Host add the
 * brackets again and the proxy rules compare bare hosts. ProxyFor feeds the proxy variable through
 * ParseUrl too, after the loopback and NO_PROXY checks have had their say.
 */
#include "plugins/feishu/openplatform/url.h"

#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace openplatform {

namespace {

// Judged by the text alone, with no lookup. The IPv6 form is compared without brackets, as
// ParseUrl stores it.
bool loopback(std::string_view host) {
  std::string h = base::AsciiLower(host);
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1";
}

// noProxy tells whether a NO_PROXY list names host (with or without port): "*", a host, a domain
// with or without a leading dot (covering its subdomains).
bool noProxy(std::string_view list, const Url& u) {
  std::string host = base::AsciiLower(u.host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string e = base::AsciiLower(list.substr(start, end - start));
    // Advanced before the checks below, so that each continue moves on to the next entry. After
    // the last entry start is list.size() + 1, which ends the loop.
    start = end + 1;
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty()) continue;
    if (e == "*") return true;
    // Only an entry with a single colon and no bracket is read as host:port; a bare IPv6 address
    // such as ::1 has several colons and stays whole. An entry with a port applies to that port
    // alone.
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                   e.find(':') == colon) {
      if (e.substr(colon + 1) != u.port) continue;
      e.resize(colon);
    }
    if (!e.empty() && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (e.front() == '.') e.erase(0, 1);
    // A suffix counts only at a label border. For feishu.cn (9 characters), open.feishu.cn (14)
    // has a dot at index 14 - 9 - 1 = 4 and matches; notfeishu.cn (12) has a t at index 2 and does
    // not.
    if (host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

std::string Url::Host() const {
  // The default depends on the scheme: https with port 443 drops it, http with port 443 keeps it.
  bool standard = port == (Tls() ? "443" : "80");
  if (!standard) return HostPort();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

base::Result<Url> ParseUrl(std::string_view s) {
  Url u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Error::New("address without a scheme"));
  u.scheme = base::AsciiLower(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return base::Fail(base::Error::Format("unsupported scheme {}", base::JsonString(u.scheme)));
  s.remove_prefix(sep + 3);
  // A query may follow the authority directly, without a path, so either character ends it.
  auto end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  // Starts with one slash when the path is missing, with none otherwise: ?x=1 becomes /?x=1, and
  // an empty rest becomes /.
  std::string target(rest.empty() || rest.front() == '?' ? 1 : 0, '/');
  u.target = std::move(target.append(rest));
  // The last @ separates the userinfo, so a password may contain one: user:p@ss@host gives
  // user:p@ss and host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // Brackets are handled first, since the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(base::Error::New("bad IPv6 address"));
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return base::Fail(base::Error::New("address without a host"));
  for (char c : port)
    if (c < '0' || c > '9') return base::Fail(base::Error::New("bad port"));
  u.port = !port.empty() ? std::string(port) : u.Tls() ? "443" : "80";
  return u;
}

std::string Query(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded before it is compared, and the first match wins. A parameter without an
    // equals sign gives an empty value, which callers cannot tell from an absent one.
    if (base::PercentDecode(pair.substr(0, eq), true) == key) return eq == std::string_view::npos ? "" : base::PercentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  base::PercentEncode(out, s, base::kPathSegmentKeep);
  return out;
}

std::string Base64(std::string_view in) { return base::Base64(in); }

std::string OsEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Url> ProxyFor(const Url& target, const Env& env) {
  if (loopback(target.host)) return std::nullopt;
  auto any = [&](const char* upper, const char* lowerName) {
    // An empty variable counts as unset, so the lower-case name is tried then; when both are
    // filled, upper case wins.
    std::string v = env(upper);
    return v.empty() ? env(lowerName) : v;
  };
  if (noProxy(any("NO_PROXY", "no_proxy"), target)) return std::nullopt;
  std::string proxy = target.Tls() ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  // Values like p2:8080 are common, but ParseUrl insists on a scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = ParseUrl(proxy);
  if (!u || u->scheme != "http") return std::nullopt;  // only plain HTTP proxies speak CONNECT to us
  return *u;
}

}  // namespace openplatform
