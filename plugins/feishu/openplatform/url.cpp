#include "plugins/feishu/openplatform/url.h"

#include <cstdlib>

#include "base/json.h"

namespace openplatform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool loopback(std::string_view host) {
  std::string h = lower(host);
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1";
}

// noProxy tells whether a NO_PROXY list names host (with or without port): "*", a host, a domain
// with or without a leading dot (covering its subdomains).
bool noProxy(std::string_view list, const Url& u) {
  std::string host = lower(u.host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string e = lower(list.substr(start, end - start));
    start = end + 1;
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                   e.find(':') == colon) {
      if (e.substr(colon + 1) != u.port) continue;
      e.resize(colon);
    }
    if (!e.empty() && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (e.front() == '.') e.erase(0, 1);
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
  bool standard = port == (Tls() ? "443" : "80");
  if (!standard) return HostPort();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

base::Result<Url> ParseUrl(std::string_view s) {
  Url u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Error::New("address without a scheme"));
  u.scheme = lower(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return base::Fail(base::Error::Format("unsupported scheme {}", base::JsonString(u.scheme)));
  s.remove_prefix(sep + 3);
  auto end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  std::string target(rest.empty() || rest.front() == '?' ? 1 : 0, '/');
  u.target = std::move(target.append(rest));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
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
    if (unescape(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

std::string EscapePathSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Base64(std::string_view in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string OsEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Url> ProxyFor(const Url& target, const Env& env) {
  if (loopback(target.host)) return std::nullopt;
  auto any = [&](const char* upper, const char* lowerName) {
    std::string v = env(upper);
    return v.empty() ? env(lowerName) : v;
  };
  if (noProxy(any("NO_PROXY", "no_proxy"), target)) return std::nullopt;
  std::string proxy = target.Tls() ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = ParseUrl(proxy);
  if (!u || u->scheme != "http") return std::nullopt;  // only plain HTTP proxies speak CONNECT to us
  return *u;
}

}  // namespace openplatform
