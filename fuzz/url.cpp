// Addresses and proxies: an address parsed, written out again from its parts and parsed to the
// same parts; the proxy picked for it from an environment; a query parameter read from it. The
// input is the address on the first line, then the proxy setting and the NO_PROXY list.
#include <string>

#include "fuzz/fuzz.h"
#include "app/pkg/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::string_view address = fuzz::Line(in);
  std::string proxy(fuzz::Line(in)), noProxy(fuzz::Line(in));

  auto u = net::ParseUrl(address);
  if (!u) return 0;
  std::string written = u->scheme + "://" + (u->userinfo.empty() ? "" : u->userinfo + "@") + u->HostPort() + u->target;
  auto again = net::ParseUrl(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scheme == u->scheme && again->userinfo == u->userinfo && again->host == u->host &&
             again->port == u->port && again->target == u->target);

  auto env = [&](const char* name) -> std::string {
    std::string_view n(name);
    if (n == "HTTPS_PROXY" || n == "HTTP_PROXY") return proxy;
    if (n == "NO_PROXY") return noProxy;
    return "";
  };
  if (auto p = net::ProxyFor(*u, env); p && *p) FUZZ_CHECK(!(*p)->host.empty());
  (void)u->User();
  (void)u->Password();
  (void)net::Query(u->target, "service_id");
  return 0;
}
